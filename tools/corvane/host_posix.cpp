// corvane's system side in the native build, over the simulated platform: no COM of its own
// and no windows, so the device list's line positions stand for the indexes and memory
// recording polls.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "host.h"

namespace host {

namespace {

volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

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

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void CatchInterrupt() { std::signal(SIGINT, OnInterrupt); }

bool StopRequested() { return interrupted != 0; }

std::unique_ptr<GrowingFile> OpenGrowingFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  return std::make_unique<PosixGrowingFile>(file);
}

std::unique_ptr<PacketWindow> CreatePacketWindow() { return std::make_unique<PollingWindow>(); }

}  // namespace host
