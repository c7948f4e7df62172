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
#include "output.h"

namespace {

// cvr_Open and cvr_GetDefaultSupportFormat number the steps of finding the endpoint alike.
static_assert(CVR_OPEN_NO_ENUMERATOR == CVR_FORMAT_NO_ENUMERATOR && CVR_OPEN_NO_DEFAULT == CVR_FORMAT_NO_DEFAULT);
const char* LookupError(int32_t code) {
  switch (code) {
    case CVR_OPEN_NO_ENUMERATOR:
      return "the endpoint enumerator could not be created";
    case CVR_OPEN_NOT_ENUMERATED:
      return "the capture endpoints could not be enumerated";
    case CVR_OPEN_NO_ENDPOINT:
      return "there is no capture endpoint at this index";
    case CVR_OPEN_NO_DEFAULT:
      return "the system has no default capture endpoint for this role";
    default:
      return "unknown failure";
  }
}

const char* OpenError(int32_t code) {
  switch (code) {
    case CVR_OPEN_NO_STOP_EVENT:
    case CVR_OPEN_NO_PACKET_EVENT:
      return "an event could not be created";
    case CVR_OPEN_NO_AUDIO_CLIENT:
      return "the endpoint's audio client could not be activated";
    case CVR_OPEN_NO_DEVICE_PERIOD:
      return "the endpoint's device period could not be read";
    case CVR_OPEN_FORMAT_REFUSED:
      return "the endpoint refused the stream format";
    case CVR_OPEN_NO_BUFFER_SIZE:
      return "the stream's buffer size could not be read";
    case CVR_OPEN_EVENT_REFUSED:
      return "the stream did not take the packet event";
    case CVR_OPEN_NO_CAPTURE_CLIENT:
      return "the stream's capture service could not be obtained";
    case CVR_OPEN_NOT_CLOSED:
      return "a capture session is already open";
    default:
      return LookupError(code);
  }
}

const char* FormatError(int32_t code) {
  switch (code) {
    case CVR_FORMAT_NO_AUDIO_CLIENT:
      return "the endpoint's audio client could not be activated";
    case CVR_FORMAT_NO_MIX_FORMAT:
      return "the endpoint's mix format could not be read";
    default:
      return LookupError(code);
  }
}

const char* RecError(int32_t code) {
  switch (code) {
    case CVR_REC_NO_THREAD:
      return "the capture thread could not be created";
    case CVR_REC_NOT_STARTED:
      return "the stream could not be started";
    case CVR_REC_NOT_OPENED:
      return "no capture session is open";
    case CVR_REC_NO_FILE:
      return "the file could not be created";
    default:
      return "unknown failure";
  }
}

const char* MemDataError(int32_t code) {
  switch (code) {
    case CVR_MEMDATA_NO_BUFFER:
      return "a packet could not be fetched";
    case CVR_MEMDATA_NOT_RECORDING:
      return "no recording runs";
    case CVR_MEMDATA_NO_PACKET_SIZE:
      return "the endpoint did not tell the next packet's size";
    default:
      return "unknown failure";
  }
}

int Refused(const std::string& what, const char* meaning, int32_t code) {
  return Fail(what + ": " + meaning + " (" + std::to_string(code) + ")");
}

bool InitCom() {
  if (cvr_Init() == CVR_INIT_OK) return true;
  Fail("COM could not be initialised on this thread");
  return false;
}

struct Format {
  int32_t channels, rate, bits;
  // The library's byte counts: whole bytes per sample.
  int64_t BytesPerSecond() const { return int64_t{rate} * channels * (bits / 8); }
};

// What cvr_Open makes of a request: 0 is the default.
Format Effective(const RecordRequest& request) {
  return {request.channels != 0 ? request.channels : 2, request.rate != 0 ? request.rate : 44100,
          request.bits != 0 ? request.bits : 16};
}

// The header's sizes are 32 bits: RIFF size = data + 36.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

// Where the recorded bytes come from: the file the library writes, or packets fetched from it.
class Capture {
 public:
  virtual ~Capture() = default;
  virtual int32_t Start() = 0;
  // Waits about `milliseconds` and hands what arrived to the meter; false when recording
  // cannot go on.
  virtual bool Collect(int milliseconds, LevelMeter& meter) = 0;
  virtual void Stop(LevelMeter& meter) = 0;
  uint64_t Bytes() const { return bytes_; }
  const std::string& Problem() const { return problem_; }

 protected:
  uint64_t bytes_ = 0;
  std::string problem_;
};

// cvr_FileRec writes the file; the levels come from reading what it appended.
class FileCapture final : public Capture {
 public:
  // path for the tool, libraryPath for cvr_FileRec.
  FileCapture(std::string path, std::string libraryPath) : path_(std::move(path)), libraryPath_(std::move(libraryPath)) {}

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
      meter.Add(chunk_.data() + skip, got - skip);
      bytes_ += got - skip;
    }
    return true;
  }

  std::string path_, libraryPath_;
  std::unique_ptr<host::GrowingFile> reader_;
  std::size_t headerLeft_ = CVR_WAVE_HEADER_BYTES;
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(64 << 10);
};

// The memory exports, notified through a message-only window; the tool writes the WAV.
class MemoryCapture final : public Capture {
 public:
  MemoryCapture(std::ofstream& file, const Format& format, std::unique_ptr<host::PacketWindow> window)
      : file_(file),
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
      PrintError("corvane: now and then %s (%d)\n", MemDataError(lastFetchError_), static_cast<int>(lastFetchError_));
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
    if (bytes_ + size > kMaxDataBytes) {
      problem_ = "the recording reached the largest size a WAV header can describe";
      return;
    }
    if (!file_.write(reinterpret_cast<const char*>(packet_.data()), static_cast<std::streamsize>(size))) {
      problem_ = "writing the recording failed";
      return;
    }
    meter.Add(packet_.data(), size);
    bytes_ += size;
  }

  std::ofstream& file_;
  std::unique_ptr<host::PacketWindow> window_;
  std::vector<uint8_t> packet_;
  int32_t lastFetchError_ = CVR_OK;
};

std::string ChannelLevels(const std::vector<ChannelLevel>& levels) {
  std::string text;
  for (std::size_t channel = 0; channel < levels.size(); ++channel) {
    text += "  ch" + std::to_string(channel + 1) + " peak " + FormatDb(levels[channel].PeakDbfs()) + " rms " +
            FormatDb(levels[channel].RmsDbfs()) + " dBFS";
  }
  return text;
}

// From -60 to 0 dBFS: '#' up to the RMS level, '=' on to the peak.
std::string Bar(const ChannelLevel& level) {
  static constexpr int kWidth = 12;
  auto position = [](double dbfs) {
    return std::isinf(dbfs) ? 0 : std::clamp(static_cast<int>(std::lround((dbfs + 60) / 60 * kWidth)), 0, kWidth);
  };
  const int rms = position(level.RmsDbfs());
  const int peak = std::max(position(level.PeakDbfs()), rms);
  return "[" + std::string(rms, '#') + std::string(peak - rms, '=') + std::string(kWidth - peak, ' ') + "]";
}

// A live meter on a terminal, about ten times a second, within 80 columns for up to two
// channels (a wrapped line would not be rewritten in place); a plain line a second otherwise.
class Progress {
 public:
  explicit Progress(bool terminal) : terminal_(terminal) {
    if (terminal_) Print("levels per channel: [### RMS === peak] from -60 dBFS, then peak and RMS in dBFS\n");
  }

  void Show(double elapsed, uint64_t bytes, LevelMeter& meter) {
    if (!terminal_) {
      if (elapsed < nextLine_) return;
      nextLine_ += 1;
    }
    const std::vector<ChannelLevel> levels = meter.TakeInterval();
    char head[64];
    std::snprintf(head, sizeof(head), "%6.1f s %10llu B", elapsed, static_cast<unsigned long long>(bytes));
    std::string line = head;
    if (bytes == 0) {
      line += "  waiting for the first packet";
    } else if (!terminal_) {
      line += ChannelLevels(levels);
    } else {
      for (std::size_t channel = 0; channel < levels.size(); ++channel) {
        line += "  " + std::to_string(channel + 1);
        if (levels.size() <= 2) line += " " + Bar(levels[channel]);
        line += FormatDb(levels[channel].PeakDbfs()) + FormatDb(levels[channel].RmsDbfs());
      }
    }
    if (terminal_) {
      // Padded, so that a shorter line wipes out a longer one before it.
      width_ = std::max(width_, line.size());
      line.resize(width_, ' ');
      Print("\r%s", line.c_str());
    } else {
      Print("%s\n", line.c_str());
    }
    std::fflush(stdout);
  }

  void Finish() {
    if (terminal_ && width_ > 0) Print("\n");
  }

 private:
  bool terminal_;
  double nextLine_ = 1;
  std::size_t width_ = 0;
};

bool CreateWave(std::ofstream& file, const std::string& path, const Format& format) {
  file.open(host::FilePath(path), std::ios::binary | std::ios::trunc);
  char header[CVR_WAVE_HEADER_BYTES];
  cvr_CreateWaveHeader(header, format.channels, static_cast<uint32_t>(format.rate), format.bits, 0);
  return file.is_open() && file.write(header, sizeof(header));
}

bool FinishWave(std::ofstream& file, const Format& format, uint64_t dataBytes) {
  char header[CVR_WAVE_HEADER_BYTES];
  cvr_CreateWaveHeader(header, format.channels, static_cast<uint32_t>(format.rate), format.bits,
                       static_cast<uint32_t>(dataBytes));
  const bool written = file.seekp(0) && file.write(header, sizeof(header));
  file.close();
  return written && !file.fail();
}

}  // namespace

int ShowFormat(const std::string& deviceText) {
  if (!InitCom()) return kFailed;
  std::string problem;
  const std::optional<Device> device = ChooseDevice(deviceText, &problem);
  if (!device) return Fail(problem);
  int32_t channels = 0, rate = 0, bits = 0;
  const int32_t result = cvr_GetDefaultSupportFormat(device->index, &channels, &rate, &bits);
  if (result != CVR_OK) return Refused("device " + Describe(*device), FormatError(result), result);
  Print("device %s mixes %d channel(s), %d Hz, %d bits per sample (shared mode)\n", Describe(*device).c_str(),
        static_cast<int>(channels), static_cast<int>(rate), static_cast<int>(bits));
  return kSucceeded;
}

int Record(const RecordRequest& request) {
  if (!InitCom()) return kFailed;
  std::string problem;
  const std::optional<Device> device = ChooseDevice(request.device, &problem);
  if (!device) return Fail(problem);
  const Format format = Effective(request);

  // Before cvr_Open: an opened session is left only by recording.
  std::unique_ptr<Capture> capture;
  std::ofstream memoryFile;
  bool toolMadeFile = false;  // a refusal removes it again
  if (request.memory) {
    std::unique_ptr<host::PacketWindow> window = host::CreatePacketWindow();
    if (window == nullptr) return Fail("no window for the packet notifications could be created");
    toolMadeFile = true;
    if (!CreateWave(memoryFile, request.path, format)) return Fail("cannot create " + request.path);
    capture = std::make_unique<MemoryCapture>(memoryFile, format, std::move(window));
  } else {
    const std::optional<host::LibraryPath> path = host::ForLibrary(request.path, host::PathUse::Write, &problem);
    if (!path) return Fail(problem);
    toolMadeFile = path->created;
    capture = std::make_unique<FileCapture>(request.path, path->path);
  }
  auto discardFile = [&] {
    if (!toolMadeFile) return;
    memoryFile.close();
    std::error_code ignored;
    std::filesystem::remove(host::FilePath(request.path), ignored);
  };

  const int32_t opened = cvr_Open(device->index, request.channels, request.rate, request.bits, 0);
  if (opened != CVR_OK) {
    discardFile();
    return Refused("device " + Describe(*device) + " at " + std::to_string(format.channels) + " channel(s), " +
                       std::to_string(format.rate) + " Hz, " + std::to_string(format.bits) + " bits",
                   OpenError(opened), opened);
  }
  host::CatchInterrupt();
  const int32_t started = capture->Start();
  if (started != CVR_OK) {
    // After -1 and -2 the library leaves its 44-byte header in the file, as for any path.
    if (request.memory || started == CVR_REC_NOT_OPENED || started == CVR_REC_NO_FILE) discardFile();
    return Refused("recording " + request.path, RecError(started), started);
  }
  Print("recording device %s, %d channel(s), %d Hz, %d bits, into %s (%s); %s\n", Describe(*device).c_str(),
        static_cast<int>(format.channels), static_cast<int>(format.rate), static_cast<int>(format.bits),
        request.path.c_str(), request.memory ? "memory exports" : "file recording",
        request.seconds ? "Ctrl+C stops early" : "Ctrl+C stops");
  std::fflush(stdout);

  // Seconds of audio, not of the clock: an endpoint may take a second to deliver its first
  // packet. One that falls that far behind is given up on.
  const uint64_t wantedBytes =
      request.seconds ? static_cast<uint64_t>(std::ceil(*request.seconds * format.BytesPerSecond())) : 0;
  constexpr double kPatienceSeconds = 10;

  LevelMeter meter(format.channels, format.bits);
  Progress progress(host::OutputIsTerminal());
  const auto start = std::chrono::steady_clock::now();
  bool tooSlow = false;
  while (!host::StopRequested()) {
    const bool going = capture->Collect(100, meter);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.Show(elapsed, capture->Bytes(), meter);
    if (!going) break;
    if (request.seconds && capture->Bytes() >= wantedBytes) break;
    if (request.seconds && elapsed > *request.seconds + kPatienceSeconds) {
      tooSlow = true;
      break;
    }
  }
  capture->Stop(meter);
  progress.Finish();
  if (request.memory && !FinishWave(memoryFile, format, capture->Bytes())) {
    return Fail("writing the final header of " + request.path + " failed");
  }

  const double audioSeconds = static_cast<double>(capture->Bytes()) / std::max<int64_t>(format.BytesPerSecond(), 1);
  Print("%s: %llu bytes, %.2f s of audio\nlevels over the recording:%s\n", request.path.c_str(),
        static_cast<unsigned long long>(capture->Bytes()), audioSeconds, ChannelLevels(meter.Total()).c_str());
  if (!capture->Problem().empty()) return Fail(capture->Problem());
  if (tooSlow) {
    char message[128];
    std::snprintf(message, sizeof(message), "the endpoint delivered only %.2f s of audio in %.0f s", audioSeconds,
                  *request.seconds + kPatienceSeconds);
    return Fail(message);
  }
  return kSucceeded;
}
