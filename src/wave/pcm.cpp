// PCM sample conversions on caller buffers: 8 <-> 16 bits, 1 <-> 2 channels, and the sample
// rate by picking whole frames. The loops are written for the compiler's vectoriser: one pass,
// byte-wise stores, no aliasing between source and destination.
#include <cstdint>
#include <cstring>

#include "corvane.h"
#include "wave/frame_picking.h"

namespace {

using Byte = std::uint8_t;

std::int16_t Load16(const Byte* at) {
  std::int16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

void Store16(Byte* at, std::int16_t value) { std::memcpy(at, &value, 2); }

// Copies the frames that the rate conversion picks to consecutive output frames.
template <std::size_t FrameBytes>
struct FrameCopier {
  const Byte* __restrict src;
  Byte* __restrict out;
  std::size_t frameBytes;  // used when FrameBytes is 0

  std::size_t Size() const { return FrameBytes != 0 ? FrameBytes : frameBytes; }
  void Single(std::uint64_t index) {
    std::memcpy(out, src + index * Size(), Size());
    out += Size();
  }
  void Many(const frame_picking::Run& run) {
    std::uint64_t units = run.units;
    for (std::uint64_t k = 0; k < run.count; ++k, units += run.increment) {
      std::memcpy(out, src + (units >> run.shift) * Size(), Size());
      out += Size();
    }
  }
};

template <std::size_t FrameBytes>
std::int64_t PickFrames(const Byte* src, Byte* dst, std::size_t frameBytes, double step, double last) {
  FrameCopier<FrameBytes> copier{src, dst, frameBytes};
  frame_picking::Walk(step, last, copier);
  return copier.out - dst;
}

}  // namespace

extern "C" {

CORVANE_API std::int32_t CORVANE_CALL Wave8BitTo16Bit(const void* src, void* dst, std::int32_t byteCount) noexcept {
  const auto* __restrict in = static_cast<const Byte*>(src);
  auto* __restrict out = static_cast<Byte*>(dst);
  // (u - 128) * 256: a zero low byte and the sample's top bit inverted as the high byte.
  for (std::int32_t i = 0; i < byteCount; ++i) {
    out[2 * i] = 0;
    out[2 * i + 1] = in[i] ^ 0x80;
  }
  return 0;
}

CORVANE_API std::int32_t CORVANE_CALL Wave16BitTo8Bit(const void* src, void* dst, std::int32_t byteCount) noexcept {
  const auto* __restrict in = static_cast<const Byte*>(src);
  auto* __restrict out = static_cast<Byte*>(dst);
  // (s >> 8) + 128: the high byte with its top bit inverted; the low byte is dropped.
  const std::int32_t samples = byteCount / 2;
  for (std::int32_t i = 0; i < samples; ++i) out[i] = in[2 * i + 1] ^ 0x80;
  return 0;
}

CORVANE_API std::int32_t CORVANE_CALL Wave1chTo2ch(const void* src, void* dst, std::int32_t byteCount,
                                                   std::int32_t bits) noexcept {
  const auto* __restrict in = static_cast<const Byte*>(src);
  auto* __restrict out = static_cast<Byte*>(dst);
  const std::int32_t width = bits / 8;
  if (width == 1) {
    for (std::int32_t i = 0; i < byteCount; ++i) {
      out[2 * i] = in[i];
      out[2 * i + 1] = in[i];
    }
  } else if (width == 2) {
    const std::int32_t samples = byteCount / 2;
    for (std::int32_t i = 0; i < samples; ++i) {
      const std::int16_t sample = Load16(in + 2 * i);
      Store16(out + 4 * i, sample);
      Store16(out + 4 * i + 2, sample);
    }
  }
  return 0;
}

CORVANE_API std::int32_t CORVANE_CALL Wave2chTo1ch(const void* src, void* dst, std::int32_t byteCount,
                                                   std::int32_t bits) noexcept {
  const auto* __restrict in = static_cast<const Byte*>(src);
  auto* __restrict out = static_cast<Byte*>(dst);
  const std::int32_t width = bits / 8;
  if (width == 1) {
    const std::int32_t frames = byteCount / 2;
    for (std::int32_t i = 0; i < frames; ++i) {
      out[i] = static_cast<Byte>((in[2 * i] + in[2 * i + 1]) >> 1);
    }
  } else if (width == 2) {
    const std::int32_t frames = byteCount / 4;
    for (std::int32_t i = 0; i < frames; ++i) {
      const std::int32_t sum = Load16(in + 4 * i) + Load16(in + 4 * i + 2);
      Store16(out + 2 * i, static_cast<std::int16_t>(sum / 2));  // truncated toward zero
    }
  }
  return 0;
}

CORVANE_API double CORVANE_CALL GetWaveConvHzBufSize(std::int32_t srcRate, std::int32_t dstRate) noexcept {
  return static_cast<double>(dstRate) / static_cast<double>(srcRate);
}

CORVANE_API std::int32_t CORVANE_CALL WaveConvHz(const void* src, void* dst, std::int32_t byteCount,
                                                 std::int32_t channels, std::int32_t bits, std::int32_t srcRate,
                                                 std::int32_t dstRate, std::int32_t* outBytes) noexcept {
  if (srcRate == dstRate) return -1;
  *outBytes = 0;
  if (srcRate <= 0 || dstRate <= 0 || bits < 8 || channels < 1) return -2;

  const auto frameBytes = static_cast<std::int64_t>(bits / 8) * channels;
  const std::int64_t frames = byteCount / frameBytes;
  if (frames <= 0) return 0;

  const double step = static_cast<double>(srcRate) / static_cast<double>(dstRate);
  const auto last = static_cast<double>(frames - 1);
  const auto* in = static_cast<const Byte*>(src);
  auto* out = static_cast<Byte*>(dst);
  const auto size = static_cast<std::size_t>(frameBytes);
  std::int64_t written;
  switch (frameBytes) {
    case 1: written = PickFrames<1>(in, out, size, step, last); break;
    case 2: written = PickFrames<2>(in, out, size, step, last); break;
    case 4: written = PickFrames<4>(in, out, size, step, last); break;
    default: written = PickFrames<0>(in, out, size, step, last); break;
  }
  *outBytes = static_cast<std::int32_t>(written);
  return 0;
}

}  // extern "C"
