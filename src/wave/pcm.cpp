// PCM sample conversions on caller buffers: 8 <-> 16 bits, 1 <-> 2 channels (the kinds of
// wave/pcm.h), and the sample rate by picking whole frames.
#include "wave/pcm.h"

#include <cstdint>

#include "corvane.h"
#include "wave/frame_picking.h"

namespace {

using pcm::Byte;
using pcm::Convert;

template <std::size_t FrameBytes>
std::int64_t PickFrames(const Byte* src, Byte* dst, std::size_t frameBytes, double step, double last) {
  frame_picking::FrameCopier<FrameBytes> copier{src, dst, frameBytes};
  frame_picking::Walk(step, last, copier);
  return copier.out - dst;
}

}  // namespace

extern "C" {

CORVANE_API std::int32_t CORVANE_CALL Wave8BitTo16Bit(const void* src, void* dst, std::int32_t byteCount) noexcept {
  if (src == nullptr || dst == nullptr) return CVR_PCM_NULL_BUFFER;
  Convert<pcm::Widen>(src, dst, byteCount);
  return 0;
}

CORVANE_API std::int32_t CORVANE_CALL Wave16BitTo8Bit(const void* src, void* dst, std::int32_t byteCount) noexcept {
  if (src == nullptr || dst == nullptr) return CVR_PCM_NULL_BUFFER;
  Convert<pcm::Narrow>(src, dst, byteCount / 2);  // an odd last byte is ignored
  return 0;
}

// Only widths of 1 and 2 bytes are converted; any other width writes nothing.
CORVANE_API std::int32_t CORVANE_CALL Wave1chTo2ch(const void* src, void* dst, std::int32_t byteCount,
                                                   std::int32_t bits) noexcept {
  if (src == nullptr || dst == nullptr) return CVR_PCM_NULL_BUFFER;
  const std::int32_t width = bits / 8;
  if (width == 1) Convert<pcm::Spread8>(src, dst, byteCount);
  if (width == 2) Convert<pcm::Spread16>(src, dst, byteCount / 2);
  return 0;
}

CORVANE_API std::int32_t CORVANE_CALL Wave2chTo1ch(const void* src, void* dst, std::int32_t byteCount,
                                                   std::int32_t bits) noexcept {
  if (src == nullptr || dst == nullptr) return CVR_PCM_NULL_BUFFER;
  const std::int32_t width = bits / 8;
  if (width == 1) Convert<pcm::Mix8>(src, dst, byteCount / 2);
  if (width == 2) Convert<pcm::Mix16>(src, dst, byteCount / 4);
  return 0;
}

CORVANE_API double CORVANE_CALL GetWaveConvHzBufSize(std::int32_t srcRate, std::int32_t dstRate) noexcept {
  return static_cast<double>(dstRate) / static_cast<double>(srcRate);
}

CORVANE_API std::int32_t CORVANE_CALL WaveConvHz(const void* src, void* dst, std::int32_t byteCount,
                                                 std::int32_t channels, std::int32_t bits, std::int32_t srcRate,
                                                 std::int32_t dstRate, std::int32_t* outBytes) noexcept {
  if (src == nullptr || dst == nullptr || outBytes == nullptr) return CVR_CONVHZ_INVALID;
  if (srcRate == dstRate) return CVR_CONVHZ_SAME_RATE;
  *outBytes = 0;
  if (srcRate <= 0 || dstRate <= 0 || bits < 8 || channels < 1) return CVR_CONVHZ_INVALID;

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
    case 1:
      written = PickFrames<1>(in, out, size, step, last);
      break;
    case 2:
      written = PickFrames<2>(in, out, size, step, last);
      break;
    case 4:
      written = PickFrames<4>(in, out, size, step, last);
      break;
    default:
      written = PickFrames<0>(in, out, size, step, last);
      break;
  }
  *outBytes = static_cast<std::int32_t>(written);
  return 0;
}

}  // extern "C"
