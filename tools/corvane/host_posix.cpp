// corvane's system side in the native build, over the simulated platform: no COM of its own
// and no windows, so the device list's line positions stand for the indexes and memory
// recording polls.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <thread>

#include "host.h"

namespace host {

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void OnStopSignal(int signal) { stopSignal = signal; }

class PosixGrowingFile final : public GrowingFile {
 public:
  explicit PosixGrowingFile(std::FILE* file) : file_(file) {}
  ~PosixGrowingFile() override { std::fclose(file_); }
  std::size_t Read(void* buffer, std::size_t bytes) override {
    const std::size_t done = std::fread(buffer, 1, bytes, file_);
    std::clearerr(file_);  // the end of the file moves on
    return done;
  }

 private:
  std::FILE* file_;
};

class PollingWindow final : public PacketWindow {
 public:
  void* Handle() const override { return nullptr; }
  std::uint32_t Message() const override { return 0; }
  void Pump(int milliseconds, const std::function<void()>& onPacket) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    onPacket();
  }
};

}  // namespace

// Paths and text are bytes here, UTF-8 as the terminal has them.
std::filesystem::path FilePath(const std::string& path) { return path; }

std::string FromAnsi(const std::string& text) { return text; }

void Write(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

std::optional<LibraryPath> ForLibrary(const std::string& path, PathUse, std::string*) { return LibraryPath{path}; }

std::optional<std::vector<Endpoint>> CaptureEndpoints() { return std::nullopt; }

std::string FoldCase(const std::string& text) {
  std::string folded = text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::size_t TerminalColumns(std::FILE* stream) {
  const int descriptor = fileno(stream);
  if (isatty(descriptor) == 0) return 0;
  winsize size{};
  if (ioctl(descriptor, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void CatchStop(bool) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, OnStopSignal);
}

bool StopRequested() { return stopSignal != 0; }

const char* StopReason() {
  switch (stopSignal) {
    case SIGINT:
      return "Ctrl+C (SIGINT)";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP (the terminal closed)";
    default:
      return "a signal";
  }
}

void StopDone() {}

void BinaryStdout() {}

bool MoveOver(const std::string& from, const std::string& to, std::string* problem) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  *problem = std::strerror(errno);
  return false;
}

std::optional<std::string> DefaultEndpointName(int) { return std::nullopt; }

std::unique_ptr<GrowingFile> OpenGrowingFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  return std::make_unique<PosixGrowingFile>(file);
}

std::unique_ptr<PacketWindow> CreatePacketWindow() { return std::make_unique<PollingWindow>(); }

}  // namespace host
