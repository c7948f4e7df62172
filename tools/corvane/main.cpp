// corvane: try the library from a command line. Uses nothing but the public header.
#include <corvane.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Room for the list of this many endpoints; systems with more are not seen in practice.
constexpr int kMaxEndpoints = 1024;

const char* DeviceListError(int32_t code) {
  switch (code) {
    case CVR_LIST_NO_ENUMERATOR: return "the endpoint enumerator could not be created";
    case CVR_LIST_NOT_ENUMERATED: return "the capture endpoints could not be enumerated";
    case CVR_LIST_NO_COUNT: return "the number of capture endpoints could not be read";
    default: return "unknown failure";
  }
}

int ListDevices() {
  if (cvr_Init() != CVR_INIT_OK) {
    std::fprintf(stderr, "corvane: COM could not be initialised on this thread\n");
    return 1;
  }
  std::vector<char> list(CVR_DEVICE_LIST_BYTES(kMaxEndpoints));
  const int32_t lines = cvr_GetDeviceList(list.data());
  if (lines < 0) {
    std::fprintf(stderr, "corvane: %s (%d)\n", DeviceListError(lines), static_cast<int>(lines));
    return 1;
  }
  // Each line ends with CR LF; its position is the device index that recording takes.
  const std::string text(list.data());
  std::size_t start = 0;
  for (int index = 0; index < lines; ++index) {
    const std::size_t end = text.find("\r\n", start);
    std::printf("%3d  %s\n", index, text.substr(start, end - start).c_str());
    start = end + 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"corvane: audio capture and WAV utilities of the Corvane library"};
  app.require_subcommand(1);

  CLI::App* devices = app.add_subcommand(
      "devices", "List the capture endpoints with their device index: 0-2 are the default endpoints "
                 "of the console, communications and multimedia roles, 3 and up the active endpoints");

  CLI11_PARSE(app, argc, argv);

  if (devices->parsed()) return ListDevices();
  return 0;
}
