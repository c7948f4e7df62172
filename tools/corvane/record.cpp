#include "record.h"

#include <corvane.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "devices.h"
#include "host.h"
#include "levels.h"
#include "meter.h"
#include "output.h"
#include "results.h"
#include "text.h"

namespace {

int Refused(const std::string& what, std::string_view exportName, int32_t code) {
  return Fail(what + ": " + ResultText(exportName, code));
}

bool InitCom() {
  const int32_t result = cvr_Init();
  if (result == CVR_INIT_OK) return true;
  Fail(ResultText("cvr_Init", result));
  return false;
}

struct Format {
  int32_t channels, rate, bits;
  // The library's byte counts: whole bytes per sample.
  int64_t FrameBytes() const { return int64_t{channels} * (bits / 8); }
  int64_t BytesPerSecond() const { return int64_t{rate} * FrameBytes(); }
};

// The header's sizes are 32 bits: RIFF size = data + 36.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

// A recording that delivers nothing for this long has lost its endpoint; before the first
// packet a stream is given a little longer to start.
constexpr double kSilentEndSeconds = 2;
constexpr double kFirstPacketSeconds = 5;

// Where the recorded bytes come from: the file the library writes, or packets fetched from it.
// Bytes beyond `limit` (the frames asked for) are not counted, and the memory mode does not
// write them.
class Capture {
 public:
  explicit Capture(uint64_t limit) : limit_(limit) {}
  virtual ~Capture() = default;
  virtual int32_t Start() = 0;
  // Waits about `milliseconds` and hands what arrived to the meter; false when recording
  // cannot go on.
  virtual bool Collect(int milliseconds, LevelMeter& meter) = 0;
  virtual void Stop(LevelMeter& meter) = 0;
  uint64_t Bytes() const { return bytes_; }
  bool Full() const { return bytes_ >= limit_; }
  const std::string& Problem() const { return problem_; }

 protected:
  // How much of `size` new bytes to keep.
  std::size_t Room(std::size_t size) const {
    return static_cast<std::size_t>(std::min<uint64_t>(size, limit_ - bytes_));
  }

  uint64_t limit_;
  uint64_t bytes_ = 0;
  std::string problem_;
};

// cvr_FileRec writes the file; the levels come from reading what it appended.
class FileCapture final : public Capture {
 public:
  // path for the tool, libraryPath for cvr_FileRec.
  FileCapture(uint64_t limit, std::string path, std::string libraryPath)
      : Capture(limit), path_(std::move(path)), libraryPath_(std::move(libraryPath)) {}

  int32_t Start() override {
    const int32_t result = cvr_FileRec(libraryPath_.c_str());
    if (result == CVR_OK) reader_ = host::OpenGrowingFile(path_);
    return result;
  }

  bool Collect(int milliseconds, LevelMeter& meter) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return ReadAppended(meter);
  }

  void Stop(LevelMeter& meter) override {
    cvr_FileStop();
    // What came after the last look; the final header at offset 0 is already behind.
    ReadAppended(meter);
  }

 private:
  bool ReadAppended(LevelMeter& meter) {
    if (reader_ == nullptr) {
      problem_ = "cannot read " + path_ + " while it is recorded";
      return false;
    }
    for (std::size_t got; (got = reader_->Read(chunk_.data(), chunk_.size())) > 0;) {
      // The first 44 bytes are the header that the stop rewrites.
      std::size_t skip = std::min<std::size_t>(got, headerLeft_);
      headerLeft_ -= skip;
      const std::size_t kept = Room(got - skip);
      meter.Add(chunk_.data() + skip, kept);
      bytes_ += kept;
    }
    return true;
  }

  std::string path_, libraryPath_;
  std::unique_ptr<host::GrowingFile> reader_;
  std::size_t headerLeft_ = CVR_WAVE_HEADER_BYTES;
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(64 << 10);
};

// Where the memory mode writes: a file, whose header gets the sizes at the end, or standard
// output, which keeps the sizes 0xFFFFFFFF of a streamed WAV.
class WaveSink {
 public:
  virtual ~WaveSink() = default;
  virtual bool Write(const uint8_t* data, std::size_t bytes) = 0;
  virtual bool Finish(const Format& format, uint64_t dataBytes) = 0;
};

void Header(char* header, const Format& format, uint32_t dataBytes) {
  cvr_CreateWaveHeader(header, format.channels, static_cast<uint32_t>(format.rate), format.bits, dataBytes);
}

class FileSink final : public WaveSink {
 public:
  bool Create(const std::string& path, const Format& format) {
    file_.open(host::FilePath(path), std::ios::binary | std::ios::trunc);
    char header[CVR_WAVE_HEADER_BYTES];
    Header(header, format, 0);
    return file_.is_open() && file_.write(header, sizeof(header));
  }
  bool Write(const uint8_t* data, std::size_t bytes) override {
    return static_cast<bool>(file_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(bytes)));
  }
  bool Finish(const Format& format, uint64_t dataBytes) override {
    char header[CVR_WAVE_HEADER_BYTES];
    Header(header, format, static_cast<uint32_t>(dataBytes));
    const bool written = file_.seekp(0) && file_.write(header, sizeof(header));
    file_.close();
    return written && !file_.fail();
  }
  void Discard(const std::string& path) {
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(host::FilePath(path), ignored);
  }

 private:
  std::ofstream file_;
};

class StdoutSink final : public WaveSink {
 public:
  bool Start(const Format& format) {
    host::BinaryStdout();
    char header[CVR_WAVE_HEADER_BYTES];
    Header(header, format, 0xFFFFFFFF);
    std::fill(header + 4, header + 8, static_cast<char>(0xFF));  // the RIFF size too
    return Write(reinterpret_cast<const uint8_t*>(header), sizeof(header));
  }
  bool Write(const uint8_t* data, std::size_t bytes) override { return std::fwrite(data, 1, bytes, stdout) == bytes; }
  bool Finish(const Format&, uint64_t) override { return std::fflush(stdout) == 0; }
};

// The memory exports, notified through a message-only window; the tool writes the WAV.
class MemoryCapture final : public Capture {
 public:
  MemoryCapture(uint64_t limit, WaveSink& sink, const Format& format, std::unique_ptr<host::PacketWindow> window)
      : Capture(limit),
        sink_(sink),
        window_(std::move(window)),
        // One second of the format always holds a packet.
        packet_(static_cast<std::size_t>(std::max<int64_t>(format.BytesPerSecond(), 1))) {}

  int32_t Start() override {
    cvr_SetWindowCallBack(window_->Handle(), window_->Message());
    return cvr_MemRec();
  }

  bool Collect(int milliseconds, LevelMeter& meter) override {
    window_->Pump(milliseconds, [&] { FetchPending(meter); });
    return problem_.empty();
  }

  void Stop(LevelMeter&) override {
    cvr_MemStop();
    if (lastFetchError_ != CVR_OK) {
      Fail("now and then " + ResultText("cvr_GetMemData", lastFetchError_));
    }
  }

 private:
  // One notification may stand for several packets: fetch until none is pending.
  void FetchPending(LevelMeter& meter) {
    while (problem_.empty()) {
      const int32_t result = cvr_GetMemData(packet_.data());
      if (result != CVR_OK) {
        if (result != CVR_MEMDATA_NOT_RECORDING) lastFetchError_ = result;
        return;
      }
      const int32_t size = cvr_GetMemDataSize();
      if (size > 0) Keep(meter, static_cast<std::size_t>(size));
      cvr_MemComplete();
      if (size <= 0) return;
    }
  }

  void Keep(LevelMeter& meter, std::size_t size) {
    size = Room(size);
    if (bytes_ + size > kMaxDataBytes) {
      problem_ = "the recording reached the largest size a WAV header can describe";
      return;
    }
    if (!sink_.Write(packet_.data(), size)) {
      problem_ = "writing the recording failed";
      return;
    }
    meter.Add(packet_.data(), size);
    bytes_ += size;
  }

  WaveSink& sink_;
  std::unique_ptr<host::PacketWindow> window_;
  std::vector<uint8_t> packet_;
  int32_t lastFetchError_ = CVR_OK;
};

// The meter on a terminal, about ten times a second; a progress line a second otherwise. Both
// on standard error, both silent under -q.
class Progress {
 public:
  explicit Progress(int channels) : columns_(host::TerminalColumns(stderr)) {
    if (Quiet()) return;
    const std::vector<ChannelLevel> levels(static_cast<std::size_t>(std::max(channels, 1)));
    if (columns_ != 0 && MeterLine(0, 1, levels, columns_).find('[') != std::string::npos) {
      Status("levels per channel: [### rms === peak] from -60 dBFS; peak and rms in dBFS");
    }
  }

  void Show(double elapsed, uint64_t bytes, LevelMeter& meter) {
    if (Quiet()) return;
    if (columns_ == 0) {
      if (elapsed < nextLine_) return;
      nextLine_ += 1;
    }
    const std::vector<ChannelLevel> levels = meter.TakeInterval();
    if (columns_ == 0) {
      for (const std::string& line : ProgressLines(elapsed, bytes, levels)) PrintError("%s\n", line.c_str());
      return;
    }
    // The terminal may have been resized; a shorter line pads out the longer one before it.
    columns_ = std::max<std::size_t>(host::TerminalColumns(stderr), 1);
    std::string line = MeterLine(elapsed, bytes, levels, columns_);
    const std::size_t width = std::min(text::Columns(line) > shown_ ? text::Columns(line) : shown_, columns_ - 1);
    line.resize(line.size() + (width - std::min(width, text::Columns(line))), ' ');
    shown_ = text::Columns(line);
    PrintError("\r%s", line.c_str());
  }

  void Finish() {
    if (!Quiet() && columns_ != 0 && shown_ > 0) PrintError("\n");
  }

 private:
  std::size_t columns_;
  double nextLine_ = 1;
  std::size_t shown_ = 0;
};

// Cuts a file recording to the frames asked for: a packet may bring more than the last of
// them. The header gets the new sizes.
bool TrimFile(const std::string& path, const Format& format, uint64_t dataBytes) {
  std::error_code error;
  const std::filesystem::path file = host::FilePath(path);
  if (std::filesystem::file_size(file, error) <= CVR_WAVE_HEADER_BYTES + dataBytes || error) return !error;
  std::filesystem::resize_file(file, CVR_WAVE_HEADER_BYTES + dataBytes, error);
  if (error) return false;
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  char header[CVR_WAVE_HEADER_BYTES];
  Header(header, format, static_cast<uint32_t>(dataBytes));
  out.write(header, sizeof(header));
  out.close();
  return !out.fail();
}

std::string Plural(int64_t count, const char* one) {
  return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

int ShowFormat(const std::string& deviceText) {
  if (!InitCom()) return kFailed;
  std::string problem;
  const std::optional<Device> device = ChooseDevice(deviceText, &problem);
  if (!device) return Fail(problem);
  int32_t channels = 0, rate = 0, bits = 0;
  const int32_t result = cvr_GetDefaultSupportFormat(device->index, &channels, &rate, &bits);
  if (result != CVR_OK) return Refused("device " + Describe(*device), "cvr_GetDefaultSupportFormat", result);
  const char* after = device->index >= 0 && device->index < 3 ? ", " : " ";  // after a default's endpoint name
  Print("%s", text::Wrap("device " + Describe(*device) + after + "mixes " + std::to_string(channels) + " channel(s), " +
                         std::to_string(rate) + " Hz, " + std::to_string(bits) + " bits per sample (shared mode)")
                  .c_str());
  return kSucceeded;
}

int Record(const RecordRequest& request, const cli::Command* command) {
  const bool toStdout = request.path == "-";
  const bool memory = request.memory || toStdout;  // only the tool can write a pipe
  const Format format{request.channels, request.rate, request.bits};
  // Exactly the frames of the duration, rounded.
  const std::optional<int64_t> wantedFrames =
      request.seconds ? std::optional<int64_t>(std::llround(*request.seconds * format.rate)) : std::nullopt;
  if (wantedFrames && *wantedFrames == 0) {
    throw cli::UsageError{command, "--seconds is less than one frame at " + std::to_string(format.rate) + " Hz"};
  }
  if (toStdout && host::TerminalColumns(stdout) != 0) {
    return Fail("standard output is a terminal: `record -` writes audio to a pipe or a file (`> take.wav`)");
  }
  const std::string name = toStdout ? "standard output" : request.path;
  if (!InitCom()) return kFailed;
  std::string problem;
  const std::optional<Device> device = ChooseDevice(request.device, &problem);
  if (!device) return Fail(problem);
  const uint64_t limit = wantedFrames ? static_cast<uint64_t>(*wantedFrames * format.FrameBytes()) : kMaxDataBytes;

  // Before cvr_Open: an opened session is left only by recording.
  std::unique_ptr<Capture> capture;
  FileSink fileSink;
  StdoutSink stdoutSink;
  WaveSink* sink = nullptr;
  bool toolMadeFile = false;  // a refusal removes it again
  if (memory) {
    std::unique_ptr<host::PacketWindow> window = host::CreatePacketWindow();
    if (window == nullptr) return Fail("no window for the packet notifications could be created");
    if (toStdout) {
      sink = &stdoutSink;
    } else {
      toolMadeFile = true;
      if (!fileSink.Create(request.path, format)) return Fail("cannot create " + request.path);
      sink = &fileSink;
    }
    capture = std::make_unique<MemoryCapture>(limit, *sink, format, std::move(window));
  } else {
    const std::optional<host::LibraryPath> path = host::ForLibrary(request.path, host::PathUse::Write, &problem);
    if (!path) return Fail(problem);
    toolMadeFile = path->created;
    capture = std::make_unique<FileCapture>(limit, request.path, path->path);
  }
  auto discardFile = [&] {
    if (toolMadeFile) fileSink.Discard(request.path);
  };

  const std::string what = std::to_string(format.channels) + " channel(s), " + std::to_string(format.rate) + " Hz, " +
                           std::to_string(format.bits) + " bits";
  const int32_t opened = cvr_Open(device->index, format.channels, format.rate, format.bits, 0);
  if (opened != CVR_OK) {
    discardFile();
    return Refused("device " + Describe(*device) + ", with " + what, "cvr_Open", opened);
  }
  host::CatchStop(true);
  if (toStdout && !stdoutSink.Start(format)) {
    cvr_MemStop();
    return Fail("writing to standard output failed");
  }
  const int32_t started = capture->Start();
  if (started != CVR_OK) {
    // After -1 and -2 the library leaves its 44-byte header in the file, as for any path.
    if (memory || started == CVR_REC_NOT_OPENED || started == CVR_REC_NO_FILE) discardFile();
    return Refused("recording " + name, memory ? "cvr_MemRec" : "cvr_FileRec", started);
  }
  Status("recording device " + Describe(*device) + ", " + what + ", into " + name + " (" +
         (memory ? "memory exports" : "file recording") + "); " +
         (request.seconds ? "Ctrl+C stops early" : "Ctrl+C stops"));

  LevelMeter meter(format.channels, format.bits);
  Progress progress(format.channels);
  const auto start = std::chrono::steady_clock::now();
  double lastGrowth = 0;
  uint64_t lastBytes = 0;
  bool silent = false;
  while (!host::StopRequested()) {
    const bool going = capture->Collect(100, meter);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.Show(elapsed, capture->Bytes(), meter);
    if (!going || capture->Full()) break;
    if (capture->Bytes() != lastBytes) {
      lastBytes = capture->Bytes();
      lastGrowth = elapsed;
    }
    if (elapsed - lastGrowth > (lastBytes == 0 ? kFirstPacketSeconds : kSilentEndSeconds)) {
      silent = true;
      break;
    }
  }
  progress.Finish();
  capture->Stop(meter);
  bool complete = true;
  if (memory) {
    complete = sink->Finish(format, capture->Bytes());
  } else if (wantedFrames) {
    complete = TrimFile(request.path, format, capture->Bytes());
  }
  host::StopDone();
  if (!complete) return Fail("writing the final header of " + name + " failed");

  const int64_t frames = static_cast<int64_t>(capture->Bytes()) / std::max<int64_t>(format.FrameBytes(), 1);
  char seconds[32];
  std::snprintf(seconds, sizeof(seconds), "%.2f s", static_cast<double>(frames) / format.rate);
  Status(name + ": " + text::HumanBytes(capture->Bytes()) + ", " + seconds + " of audio (" + Plural(frames, "frame") +
         ")" + (host::StopRequested() ? std::string(", stopped by ") + host::StopReason() : std::string()));
  Status("levels: " + LevelSummary(meter.Total()));
  if (!capture->Problem().empty()) return Fail(capture->Problem());
  if (silent) {
    return Fail("no audio has come from device " + Describe(*device) + " for " +
                std::to_string(static_cast<int>(lastBytes == 0 ? kFirstPacketSeconds : kSilentEndSeconds)) +
                " seconds (was it unplugged or disabled?); the recording stopped, and " + name + " is complete");
  }
  return kSucceeded;
}
