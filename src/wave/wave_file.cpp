// WAV file to WAV file conversion: read the whole source, convert its width, then its
// channels, then its rate, and write a canonical file.
#include <cstdint>
#include <cstring>
#include <limits>

#include "corvane.h"
#include "platform/platform.h"
#include "wave/frame_picking.h"
#include "wave/wave_header.h"

namespace {

constexpr std::int64_t kMaxByteCount = std::numeric_limits<std::int32_t>::max();

// The source file seen by the header reader.
class FileBytes final : public WaveBytes {
 public:
  explicit FileBytes(platform::File* file) : file_(file) {}
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t bytes) override {
    std::uint32_t done = 0;
    return !platform::Failed(platform::SeekTo(file_, offset)) &&
           !platform::Failed(platform::Read(file_, buffer, bytes, &done)) && done == bytes;
  }

 private:
  platform::File* file_;
};

// The working data: at most two buffers are alive, the current one and the one a stage fills.
class WorkingData {
 public:
  WorkingData() = default;
  WorkingData(const WorkingData&) = delete;
  ~WorkingData() { platform::FreeMemory(data_); }

  // The first buffer, for the source data.
  bool Obtain(std::int64_t bytes) {
    if (bytes > kMaxByteCount) return false;
    data_ = static_cast<std::uint8_t*>(platform::AllocateMemory(static_cast<std::size_t>(bytes)));
    count_ = static_cast<std::int32_t>(bytes);
    return data_ != nullptr;
  }

  // Runs one stage into a new zeroed buffer of `bytes`, which becomes the working data.
  // `convert(in, out)` returns how many bytes from the start it wrote; only the rest is zeroed.
  template <class Convert>
  bool Stage(std::int64_t bytes, Convert convert) {
    if (bytes > kMaxByteCount) return false;
    auto* next = static_cast<std::uint8_t*>(platform::AllocateMemory(static_cast<std::size_t>(bytes)));
    if (next == nullptr) return false;
    const std::int64_t written = convert(data_, next);
    std::memset(next + written, 0, static_cast<std::size_t>(bytes - written));
    platform::FreeMemory(data_);
    data_ = next;
    count_ = static_cast<std::int32_t>(bytes);
    return true;
  }

  std::uint8_t* Data() const { return data_; }
  std::int32_t Count() const { return count_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::int32_t count_ = 0;
};

// Widths of 8 and 16 bits, one or two channels and positive rates: what the conversions and the
// header describe faithfully.
bool Supported(std::int32_t channels, std::int32_t rate, std::int32_t bits) {
  return (channels == 1 || channels == 2) && rate > 0 && (bits == 8 || bits == 16);
}

// Closes both files on every exit, the source first.
struct OpenFiles {
  platform::File* source = nullptr;
  platform::File* destination = nullptr;
  ~OpenFiles() {
    if (source != nullptr) platform::Close(source);
    if (destination != nullptr) platform::Close(destination);
  }
};

bool WriteAll(platform::File* file, const void* data, std::uint32_t bytes) {
  std::uint32_t done = 0;
  return !platform::Failed(platform::Write(file, data, bytes, &done)) && done == bytes;
}

}  // namespace

extern "C" CORVANE_API std::int32_t CORVANE_CALL ConvertWaveFormat(const char* srcPath, const char* dstPath,
                                                                   std::int32_t dstChannels, std::int32_t dstRate,
                                                                   std::int32_t dstBits) noexcept {
  // Declared before the files, so that the files are closed before the data is released.
  WorkingData work;
  OpenFiles files;
  if (platform::Failed(platform::OpenExistingForRead(srcPath, &files.source))) return CVR_CONVERT_NO_SOURCE;
  if (platform::Failed(platform::CreateAlwaysForReadWrite(dstPath, &files.destination)))
    return CVR_CONVERT_NO_DESTINATION;

  std::uint8_t first44[kWaveHeaderBytes];
  std::uint32_t got = 0;
  if (platform::Failed(platform::Read(files.source, first44, kWaveHeaderBytes, &got)) || got != kWaveHeaderBytes) {
    return CVR_CONVERT_BAD_HEADER;
  }
  FileBytes sourceBytes(files.source);
  WaveSource source;
  if (ReadWaveSource(first44, sourceBytes, &source) != WaveReadResult::Ok) return CVR_CONVERT_BAD_HEADER;
  const WaveFormat& format = source.format;
  const auto channels = static_cast<std::int32_t>(format.channels);
  const auto sampleRate = static_cast<std::int32_t>(format.sampleRate);  // signed, as every rate
  const auto bits = static_cast<std::int32_t>(format.bitsPerSample);
  if (!Supported(channels, sampleRate, bits) || !Supported(dstChannels, dstRate, dstBits))
    return CVR_CONVERT_BAD_HEADER;

  std::uint64_t fileBytes = 0;
  if (platform::Failed(platform::GetSize(files.source, &fileBytes)) || source.dataOffset > fileBytes ||
      format.dataSize > fileBytes - source.dataOffset) {
    return CVR_CONVERT_SHORT_DATA;
  }
  if (!work.Obtain(format.dataSize)) return CVR_CONVERT_NO_MEMORY;
  if (platform::Failed(platform::SeekTo(files.source, source.dataOffset)) ||
      platform::Failed(platform::Read(files.source, work.Data(), format.dataSize, &got)) || got != format.dataSize) {
    return CVR_CONVERT_SHORT_DATA;
  }

  const std::int64_t count = work.Count();
  if (bits != dstBits) {
    const bool widen = bits < dstBits;
    const std::int64_t bytes = widen ? 2 * count : count / 2;
    const auto convert = [&](const std::uint8_t* in, std::uint8_t* out) {
      (widen ? Wave8BitTo16Bit : Wave16BitTo8Bit)(in, out, static_cast<std::int32_t>(count));
      return bytes;
    };
    if (!work.Stage(bytes, convert)) return CVR_CONVERT_NO_MEMORY;
  }
  if (channels != dstChannels) {
    const std::int32_t current = work.Count();
    const bool spread = channels < dstChannels;
    // Whole samples are spread and whole frames mixed; a partial one at the end stays zero.
    const std::int64_t width = dstBits / 8;
    const std::int64_t written = spread ? current / width * width * 2 : current / (2 * width) * width;
    const auto convert = [&](const std::uint8_t* in, std::uint8_t* out) {
      (spread ? Wave1chTo2ch : Wave2chTo1ch)(in, out, current, dstBits);
      return written;
    };
    if (!work.Stage(spread ? 2 * std::int64_t{current} : current / 2, convert)) return CVR_CONVERT_NO_MEMORY;
  }
  if (sampleRate != dstRate) {
    // The buffer holds exactly the frames the running sum picks. Sized as dstRate / sampleRate
    // times the count, it would fall short of them where the sum drifts low over a long source.
    const std::int32_t current = work.Count();
    const std::int64_t frameBytes = dstBits / 8 * dstChannels;
    const std::int64_t frames = current / frameBytes;
    const double step = static_cast<double>(sampleRate) / static_cast<double>(dstRate);
    const std::int64_t bytes =
        frames > 0 ? frame_picking::Count(step, static_cast<double>(frames - 1)) * frameBytes : 0;
    const auto convert = [&](const std::uint8_t* in, std::uint8_t* out) {
      std::int32_t outBytes = 0;
      WaveConvHz(in, out, current, dstChannels, dstBits, sampleRate, dstRate, &outBytes);
      return std::int64_t{outBytes};
    };
    if (!work.Stage(bytes, convert)) return CVR_CONVERT_NO_MEMORY;
  }

  std::uint8_t header[kWaveHeaderBytes];
  WriteWaveHeader(header, static_cast<std::uint32_t>(dstChannels), static_cast<std::uint32_t>(dstRate),
                  static_cast<std::uint32_t>(dstBits), static_cast<std::uint32_t>(work.Count()));
  if (!WriteAll(files.destination, header, kWaveHeaderBytes)) return CVR_CONVERT_HEADER_WRITE;
  if (!WriteAll(files.destination, work.Data(), static_cast<std::uint32_t>(work.Count())))
    return CVR_CONVERT_DATA_WRITE;
  platform::Flush(files.destination);
  return CVR_CONVERT_OK;
}
