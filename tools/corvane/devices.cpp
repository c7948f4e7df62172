#include "devices.h"

#include <corvane.h>

#include <charconv>

#include "host.h"
#include "output.h"
#include "results.h"
#include "text.h"

namespace {

std::optional<std::int32_t> ParseIndex(const std::string& text) {
  std::int32_t index = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, index);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return index;
}

std::string Candidates(const std::vector<Device>& devices) {
  std::string text;
  for (const Device& device : devices) text += "\n  " + Describe(device);
  return text;
}

// Natively, the server's name and format of each listed source: by position, the server's
// order being the list's, where the description agrees, else by a description that only one
// source has (a source added or gone between the two questions).
void AddServerNames(std::vector<Device>& devices) {
  const std::optional<std::vector<host::ServerSource>> sources = host::ServerSources();
  if (!sources) return;
  for (std::size_t line = 3; line < devices.size(); ++line) {
    Device& device = devices[line];
    const host::ServerSource* match = nullptr;
    if (line - 3 < sources->size() && (*sources)[line - 3].description == device.name) {
      match = &(*sources)[line - 3];
    } else {
      for (const host::ServerSource& source : *sources) {
        if (source.description != device.name) continue;
        if (match != nullptr) {
          match = nullptr;
          break;
        }
        match = &source;
      }
    }
    if (match == nullptr) continue;
    device.serverName = match->name;
    device.format = match->format;
    device.isDefault = match->isDefault;
  }
  for (std::size_t line = 0; line < 3 && line < devices.size(); ++line) {
    for (const host::ServerSource& source : *sources) {
      if (source.isDefault) devices[line].endpoint = source.description;
    }
  }
}

}  // namespace

std::optional<std::vector<Device>> ListDevices(std::string* problem) {
  std::vector<char> list(CVR_DEVICE_LIST_MAX_BYTES);
  const int32_t lines = cvr_GetDeviceList(list.data());
  if (lines < 0) {
    *problem = ResultText("cvr_GetDeviceList", lines);
    return std::nullopt;
  }
  // Every line ends with CR LF. The list does not renumber around an endpoint it left out, so
  // its positions are indexes only until then; the tool's own enumeration knows them all.
  std::vector<Device> devices;
  const std::string text(list.data());
  std::size_t start = 0;
  for (int32_t line = 0; line < lines; ++line) {
    const std::size_t end = text.find("\r\n", start);
    devices.push_back({line, host::FromAnsi(text.substr(start, end - start)), ""});
    start = end + 2;
  }
  if (std::optional<std::vector<host::Endpoint>> endpoints = host::CaptureEndpoints()) {
    // The list names the default lines by their role only; the endpoint behind one is the
    // tool's own finding.
    for (std::int32_t line = 0; line < 3 && line < lines; ++line) {
      devices[line].endpoint = host::DefaultEndpointName(line).value_or("");
    }
    devices.resize(3);
    for (host::Endpoint& endpoint : *endpoints) {
      devices.push_back({endpoint.index, std::move(endpoint.name), ""});
      devices.back().isDefault = endpoint.isDefault;
    }
  } else {
    AddServerNames(devices);
  }
  return devices;
}

int ShowDevices(bool details) {
  const int32_t initialised = cvr_Init();
  if (initialised != CVR_INIT_OK) return Fail(ResultText("cvr_Init", initialised));
  std::string problem;
  const std::optional<std::vector<Device>> devices = ListDevices(&problem);
  if (!devices) return Fail(problem);
  // "*" first, as other tools mark the default source; a name too long for the line goes on
  // below it, under itself.
  constexpr std::size_t kNameColumn = 6;
  for (const Device& device : *devices) {
    // A default line names the endpoint that is the default now.
    std::string name = device.endpoint.empty() ? device.name : device.name + ": " + device.endpoint;
    if (!device.serverName.empty()) name += " [" + device.serverName + "]";
    std::vector<std::string> lines = text::Lines(name, text::kColumns - kNameColumn);
    if (details && !device.format.empty()) lines.push_back(device.format);
    Print("%c%3d  %s\n", device.isDefault ? '*' : ' ', static_cast<int>(device.index),
          lines.empty() ? "" : lines[0].c_str());
    for (std::size_t i = 1; i < lines.size(); ++i) Print("%*s%s\n", static_cast<int>(kNameColumn), "", lines[i].c_str());
  }
  return kSucceeded;
}

std::optional<Device> ChooseDevice(const std::string& text, std::string* problem, bool named) {
  const std::string wanted = host::FoldCase(text);
  // "default", as other tools take it: index 0, the console role's default.
  const std::optional<std::int32_t> index = wanted == "default" ? std::optional<std::int32_t>(0) : ParseIndex(text);
  if (index && !named) return Device{*index, "", ""};
  std::optional<std::vector<Device>> devices = ListDevices(problem);
  if (index) {
    // The name only labels what is opened; the library judges the index.
    if (devices) {
      for (const Device& device : *devices) {
        if (device.index == *index) return device;
      }
    }
    return Device{*index, "", ""};
  }
  if (!devices) return std::nullopt;

  std::vector<Device> equal, containing;
  for (const Device& device : *devices) {
    // A server name is taken whole only: a part of it ("mic") would match most of them.
    if (!device.serverName.empty() && host::FoldCase(device.serverName) == wanted) return device;
    const std::string name = host::FoldCase(device.name);
    if (name == wanted) equal.push_back(device);
    if (name.find(wanted) != std::string::npos) containing.push_back(device);
  }
  if (equal.size() == 1) return equal.front();
  if (containing.size() == 1) return containing.front();
  if (containing.empty()) {
    *problem = "no capture endpoint is named like \"" + text + "\"; `corvane devices` lists them";
  } else {
    *problem = "\"" + text + "\" names more than one capture endpoint:" + Candidates(containing) +
               "\ngive more of the name, or the index";
  }
  return std::nullopt;
}

std::string Describe(const Device& device) {
#if defined(_WIN32)
  static const char* const kDefaults[] = {"console endpoint", "communications endpoint", "multimedia endpoint"};
#else
  // The sound server has one default source, whatever the role.
  static const char* const kDefaults[] = {"source", "source", "source"};
#endif
  std::string text = std::to_string(device.index);
  if (device.index >= 0 && device.index < 3 && !device.name.empty()) {
    text += std::string(", the default ") + kDefaults[device.index];
    if (!device.endpoint.empty()) text += ": " + device.endpoint;
  } else if (!device.name.empty()) {
    text += " (" + device.name + ")";
  }
  return text;
}

std::optional<std::string> MovedToNewDefault(Device& device) {
  if (device.index < 0 || device.index > 2) return std::nullopt;
  std::optional<std::string> now = host::DefaultEndpointName(device.index);
  if (!now || *now == device.endpoint) return std::nullopt;
  // Not known at the start: nothing to compare with.
  const bool moved = !device.endpoint.empty();
  device.endpoint = std::move(*now);
  if (!moved) return std::nullopt;
  return "the recording moved to the new default endpoint: " + Describe(device);
}
