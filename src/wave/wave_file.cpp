// WAV file to WAV file conversion: read the whole source, convert its width, its channels and
// its rate, giving the bytes of those stages run in that order, and write a canonical file.
#include <algorithm>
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

using Conversion = std::int32_t (*)(const void* in, void* out, std::int32_t count, std::int32_t bits);

// A width or a channel stage: it converts whole units of inUnit bytes into outUnit bytes, and
// its new byte count is twice or half the current one; what it does not reach stays zero.
struct CountStage {
  std::int64_t inUnit;
  std::int64_t outUnit;
  std::int32_t bits;
  Conversion run;

  std::int64_t NewCount(std::int64_t count) const { return outUnit > inUnit ? 2 * count : count / 2; }
  std::int64_t Written(std::int64_t count) const { return count / inUnit * outUnit; }
};

CountStage WidthStage(bool widen) {
  const Conversion to16 = [](const void* in, void* out, std::int32_t n, std::int32_t) {
    return Wave8BitTo16Bit(in, out, n);
  };
  const Conversion to8 = [](const void* in, void* out, std::int32_t n, std::int32_t) {
    return Wave16BitTo8Bit(in, out, n);
  };
  return widen ? CountStage{1, 2, 0, to16} : CountStage{2, 1, 0, to8};
}

// Samples of `bits` spread to two channels, or frames of two mixed to one.
CountStage ChannelStage(bool spread, std::int32_t bits) {
  const Conversion toStereo = [](const void* in, void* out, std::int32_t n, std::int32_t b) {
    return Wave1chTo2ch(in, out, n, b);
  };
  const Conversion toMono = [](const void* in, void* out, std::int32_t n, std::int32_t b) {
    return Wave2chTo1ch(in, out, n, b);
  };
  const std::int64_t width = bits / 8;
  return spread ? CountStage{width, 2 * width, bits, toStereo} : CountStage{2 * width, width, bits, toMono};
}

// The width and the channel stage, those of them that run, in that order.
struct Chain {
  const CountStage* first = nullptr;
  const CountStage* second = nullptr;

  void Add(const CountStage* stage) { (first == nullptr ? first : second) = stage; }
  bool Empty() const { return first == nullptr; }
  std::int64_t NewCount(std::int64_t count) const {
    if (first != nullptr) count = first->NewCount(count);
    if (second != nullptr) count = second->NewCount(count);
    return count;
  }
  // Converts `bytes` of `in` into `out`, through `between` when both stages run; returns the
  // bytes written. Pieces but the last must be whole units of both stages.
  std::int64_t Run(const std::uint8_t* in, std::int64_t bytes, std::uint8_t* between, std::uint8_t* out) const {
    if (second == nullptr) {
      first->run(in, out, static_cast<std::int32_t>(bytes), first->bits);
      return first->Written(bytes);
    }
    first->run(in, between, static_cast<std::int32_t>(bytes), first->bits);
    const std::int64_t middle = first->Written(bytes);
    second->run(between, out, static_cast<std::int32_t>(middle), second->bits);
    return second->Written(middle);
  }
};

// A small buffer, released when its scope ends; null when there is none, or when `wanted` is false.
class Block {
 public:
  explicit Block(std::int64_t bytes, bool wanted = true)
      : data_(wanted ? static_cast<std::uint8_t*>(platform::AllocateMemory(static_cast<std::size_t>(bytes)))
                     : nullptr) {}
  Block(const Block&) = delete;
  ~Block() { platform::FreeMemory(data_); }
  std::uint8_t* Data() const { return data_; }

 private:
  std::uint8_t* data_;
};

// Pieces small enough for the buffers between the stages to stay in cache: whole units of
// every stage.
constexpr std::int64_t kBlockBytes = 64 << 10;
constexpr std::uint32_t kBlockFrames = 16 << 10;

// The width and channel stages: one call when one runs; when both do, block by block, so that
// the bytes are those of the two stages in turn without the buffer the first would fill.
bool ConvertAll(WorkingData& work, const Chain& chain) {
  const std::int64_t count = work.Count();
  if (chain.second == nullptr) {
    return work.Stage(chain.NewCount(count),
                      [&](const std::uint8_t* in, std::uint8_t* out) { return chain.Run(in, count, nullptr, out); });
  }
  const Block between(chain.first->NewCount(kBlockBytes));
  if (between.Data() == nullptr) return false;
  return work.Stage(chain.NewCount(count), [&](const std::uint8_t* in, std::uint8_t* out) {
    std::int64_t written = 0;
    for (std::int64_t at = 0; at < count; at += kBlockBytes) {
      written += chain.Run(in + at, std::min(kBlockBytes, count - at), between.Data(), out + written);
    }
    return written;
  });
}

// The rate stage with the width and channel stages. Every conversion treats each frame on its
// own and keeps the number of whole frames, so picking the source's frames and converting them
// gives the bytes of converting first and picking after: from fewer bytes when the rate falls,
// and block by block, without a buffer between the stages. The buffer holds exactly the frames
// the running sum picks; sized as dstRate / sampleRate times the count, it would fall short of
// them where the sum drifts low over a long source.
bool PickThenConvert(WorkingData& work, const Chain& chain, std::int32_t channels, std::int32_t bits,
                     std::int32_t sampleRate, std::int32_t dstRate) {
  const std::int32_t count = work.Count();
  const std::int64_t frameBytes = bits / 8 * channels;
  const std::int64_t frames = count / frameBytes;
  const double step = static_cast<double>(sampleRate) / static_cast<double>(dstRate);
  const auto last = static_cast<double>(frames - 1);
  const std::int64_t picked = frames > 0 ? frame_picking::Count(step, last) : 0;
  if (chain.Empty()) {
    return work.Stage(picked * frameBytes, [&](const std::uint8_t* in, std::uint8_t* out) {
      std::int32_t outBytes = 0;
      WaveConvHz(in, out, count, channels, bits, sampleRate, dstRate, &outBytes);
      return std::int64_t{outBytes};
    });
  }
  const Block picks(kBlockFrames * frameBytes);
  const bool twoStages = chain.second != nullptr;
  const Block between(chain.first->NewCount(kBlockFrames * frameBytes), twoStages);
  if (picks.Data() == nullptr || (twoStages && between.Data() == nullptr)) return false;
  return work.Stage(chain.NewCount(picked * frameBytes), [&](const std::uint8_t* in, std::uint8_t* out) {
    std::int64_t written = 0;
    auto flush = [&](const std::uint8_t* block, std::int64_t bytes) {
      written += chain.Run(block, bytes, between.Data(), out + written);
    };
    const auto pick = [&]<std::size_t FrameBytes>() {
      frame_picking::BlockCopier<FrameBytes, decltype(flush)> copier{
          {in, picks.Data(), FrameBytes}, picks.Data(), kBlockFrames, flush};
      frame_picking::Walk(step, last, copier);
      copier.Finish();
    };
    if (frames <= 0) return written;
    switch (frameBytes) {  // 8 or 16 bits, one or two channels
      case 1:
        pick.template operator()<1>();
        break;
      case 2:
        pick.template operator()<2>();
        break;
      default:
        pick.template operator()<4>();
        break;
    }
    return written;
  });
}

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

  const CountStage width = WidthStage(bits < dstBits);
  const CountStage mix = ChannelStage(channels < dstChannels, dstBits);
  Chain chain;
  if (bits != dstBits) chain.Add(&width);
  if (channels != dstChannels) chain.Add(&mix);
  if (sampleRate != dstRate) {
    if (!PickThenConvert(work, chain, channels, bits, sampleRate, dstRate)) return CVR_CONVERT_NO_MEMORY;
  } else if (!chain.Empty() && !ConvertAll(work, chain)) {
    return CVR_CONVERT_NO_MEMORY;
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
