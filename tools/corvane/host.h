// What corvane needs of the system beyond the library: its own view of the capture endpoints,
// the console, Ctrl+C, reading a file that the library is writing, and a window for memory
// recording. host_windows.cpp implements it for Windows, host_posix.cpp for the native build.
#ifndef CORVANE_TOOL_HOST_H
#define CORVANE_TOOL_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct Endpoint {
  std::int32_t index;  // the device index cvr_Open takes
  std::string name;    // in the ANSI code page, as the device list has it
};

// The active capture endpoints with the index cvr_Open gives each (3 + position), named by
// GetDeviceName; an endpoint without a readable name is left out and its index stays unused.
// nullopt where the tool cannot enumerate them itself.
std::optional<std::vector<Endpoint>> CaptureEndpoints();

// Lower case for comparing names case-insensitively, in the text's code page.
std::string FoldCase(const std::string& text);

bool OutputIsTerminal();

// After this, Ctrl+C no longer ends the process: StopRequested() turns true instead.
void CatchInterrupt();
bool StopRequested();

// Reads a file from its start on while another handle appends to it.
class GrowingFile {
 public:
  virtual ~GrowingFile() = default;
  // Up to `bytes` of what has been appended since the last read; 0 when nothing new is there.
  virtual std::size_t Read(void* buffer, std::size_t bytes) = 0;
};
std::unique_ptr<GrowingFile> OpenGrowingFile(const std::string& path);

// A window that receives the library's packet notifications, and its message pump.
class PacketWindow {
 public:
  virtual ~PacketWindow() = default;
  virtual void* Handle() const = 0;
  virtual std::uint32_t Message() const = 0;
  // Pumps messages for at most `milliseconds`, calling onPacket for each notification.
  virtual void Pump(int milliseconds, const std::function<void()>& onPacket) = 0;
};
// nullptr when no window could be created.
std::unique_ptr<PacketWindow> CreatePacketWindow();

}  // namespace host

#endif
