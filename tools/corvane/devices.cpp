#include "devices.h"

#include <corvane.h>

#include <charconv>

#include "host.h"
#include "results.h"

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
    // The list names the default lines by their role only; the endpoint behind one is the
    // tool's own finding.
    if (line < 3) devices.back().endpoint = host::DefaultEndpointName(line).value_or("");
    start = end + 2;
  }
  if (std::optional<std::vector<host::Endpoint>> endpoints = host::CaptureEndpoints()) {
    devices.resize(3);
    for (host::Endpoint& endpoint : *endpoints) devices.push_back({endpoint.index, std::move(endpoint.name), ""});
  }
  return devices;
}

std::optional<Device> ChooseDevice(const std::string& text, std::string* problem, bool named) {
  const std::optional<std::int32_t> index = ParseIndex(text);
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

  const std::string wanted = host::FoldCase(text);
  std::vector<Device> equal, containing;
  for (const Device& device : *devices) {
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
  static const char* const kRoles[] = {"console", "communications", "multimedia"};
  std::string text = std::to_string(device.index);
  if (device.index >= 0 && device.index < 3 && !device.name.empty()) {
    text += std::string(", the default ") + kRoles[device.index] + " endpoint";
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
