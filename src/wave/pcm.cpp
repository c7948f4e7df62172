// PCM sample conversions on caller buffers: 8 <-> 16 bits, 1 <-> 2 channels, and the sample
// rate by picking whole frames.
//
// Each width or channel conversion is a step per unit (a sample or a frame) and, with SSE2, a
// step per 16 bytes. Large outputs are written with streaming stores, as memcpy does: they
// would evict the cache anyway, and skipping the read-for-ownership of the destination saves a
// third of the memory traffic.
#include <cstdint>
#include <cstring>

#include "corvane.h"
#include "wave/frame_picking.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define CORVANE_SSE2 1
#include <emmintrin.h>
#endif

namespace {

using Byte = std::uint8_t;

std::int16_t Load16(const Byte* at) {
  std::int16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

void Store16(Byte* at, std::int16_t value) { std::memcpy(at, &value, 2); }

#if CORVANE_SSE2
// Outputs from this size on bypass the cache.
constexpr std::int64_t kStreamingBytes = 4 << 20;

__m128i Load(const Byte* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

template <bool Streaming>
void Store(Byte* at, __m128i value) {
  if constexpr (Streaming) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(at), value);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
  }
}

const __m128i kTopBits = _mm_set1_epi8(static_cast<char>(0x80));
#endif

// u -> (u - 128) * 256: a zero low byte, the high byte u with its top bit inverted.
struct Widen {
  static constexpr int kIn = 1, kOut = 2, kVectorUnits = 16;
  static void Unit(const Byte* in, Byte* out) {
    out[0] = 0;
    out[1] = in[0] ^ 0x80;
  }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    const __m128i high = _mm_xor_si128(Load(in), kTopBits);
    Store<Streaming>(out, _mm_unpacklo_epi8(_mm_setzero_si128(), high));
    Store<Streaming>(out + 16, _mm_unpackhi_epi8(_mm_setzero_si128(), high));
  }
#endif
};

// s -> (s >> 8) + 128: the high byte with its top bit inverted.
struct Narrow {
  static constexpr int kIn = 2, kOut = 1, kVectorUnits = 16;
  static void Unit(const Byte* in, Byte* out) { out[0] = in[1] ^ 0x80; }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    const __m128i high = _mm_packus_epi16(_mm_srli_epi16(Load(in), 8), _mm_srli_epi16(Load(in + 16), 8));
    Store<Streaming>(out, _mm_xor_si128(high, kTopBits));
  }
#endif
};

// One sample becomes a frame of two equal samples.
struct Spread8 {
  static constexpr int kIn = 1, kOut = 2, kVectorUnits = 16;
  static void Unit(const Byte* in, Byte* out) { out[0] = out[1] = in[0]; }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    const __m128i samples = Load(in);
    Store<Streaming>(out, _mm_unpacklo_epi8(samples, samples));
    Store<Streaming>(out + 16, _mm_unpackhi_epi8(samples, samples));
  }
#endif
};

struct Spread16 {
  static constexpr int kIn = 2, kOut = 4, kVectorUnits = 8;
  static void Unit(const Byte* in, Byte* out) {
    std::memcpy(out, in, 2);
    std::memcpy(out + 2, in, 2);
  }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    const __m128i samples = Load(in);
    Store<Streaming>(out, _mm_unpacklo_epi16(samples, samples));
    Store<Streaming>(out + 16, _mm_unpackhi_epi16(samples, samples));
  }
#endif
};

// A frame of two unsigned samples becomes their mean, rounded down.
struct Mix8 {
  static constexpr int kIn = 2, kOut = 1, kVectorUnits = 16;
  static void Unit(const Byte* in, Byte* out) { out[0] = static_cast<Byte>((in[0] + in[1]) >> 1); }
#if CORVANE_SSE2
  static __m128i Means(__m128i frames) {
    const __m128i low = _mm_and_si128(frames, _mm_set1_epi16(0xFF));
    return _mm_srli_epi16(_mm_add_epi16(low, _mm_srli_epi16(frames, 8)), 1);
  }
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    Store<Streaming>(out, _mm_packus_epi16(Means(Load(in)), Means(Load(in + 16))));
  }
#endif
};

// A frame of two signed samples becomes their mean, summed in 32 bits and truncated toward zero.
struct Mix16 {
  static constexpr int kIn = 4, kOut = 2, kVectorUnits = 8;
  static void Unit(const Byte* in, Byte* out) {
    const std::int32_t sum = Load16(in) + Load16(in + 2);
    Store16(out, static_cast<std::int16_t>(sum / 2));
  }
#if CORVANE_SSE2
  static __m128i Means(__m128i frames) {
    const __m128i sum = _mm_madd_epi16(frames, _mm_set1_epi16(1));  // a + b in 32 bits per frame
    // Adding the sign bit before the arithmetic shift rounds toward zero.
    return _mm_srai_epi32(_mm_add_epi32(sum, _mm_srli_epi32(sum, 31)), 1);
  }
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    Store<Streaming>(out, _mm_packs_epi32(Means(Load(in)), Means(Load(in + 16))));
  }
#endif
};

// Converts `units` units of `Kind` from `in` to `out`.
template <class Kind>
void Convert(const void* src, void* dst, std::int64_t units) {
  const auto* in = static_cast<const Byte*>(src);
  auto* out = static_cast<Byte*>(dst);
  std::int64_t i = 0;
#if CORVANE_SSE2
  const auto vectorLoop = [&]<bool Streaming>() {
    for (; i + Kind::kVectorUnits <= units; i += Kind::kVectorUnits) {
      Kind::template Vector<Streaming>(in + i * Kind::kIn, out + i * Kind::kOut);
    }
  };
  if (units * Kind::kOut >= kStreamingBytes) {
    // Streaming stores need 16-byte alignment: convert single units up to it, if it is reachable.
    for (; i < 16 && (reinterpret_cast<std::uintptr_t>(out + i * Kind::kOut) & 15) != 0; ++i) {
      Kind::Unit(in + i * Kind::kIn, out + i * Kind::kOut);
    }
    if ((reinterpret_cast<std::uintptr_t>(out + i * Kind::kOut) & 15) == 0) {
      vectorLoop.template operator()<true>();
      _mm_sfence();
    }
  }
  vectorLoop.template operator()<false>();
#endif
  for (; i < units; ++i) Kind::Unit(in + i * Kind::kIn, out + i * Kind::kOut);
}

template <std::size_t FrameBytes>
std::int64_t PickFrames(const Byte* src, Byte* dst, std::size_t frameBytes, double step, double last) {
  frame_picking::FrameCopier<FrameBytes> copier{src, dst, frameBytes};
  frame_picking::Walk(step, last, copier);
  return copier.out - dst;
}

}  // namespace

extern "C" {

CORVANE_API std::int32_t CORVANE_CALL Wave8BitTo16Bit(const void* src, void* dst, std::int32_t byteCount) noexcept {
  Convert<Widen>(src, dst, byteCount);
  return 0;
}

CORVANE_API std::int32_t CORVANE_CALL Wave16BitTo8Bit(const void* src, void* dst, std::int32_t byteCount) noexcept {
  Convert<Narrow>(src, dst, byteCount / 2);  // an odd last byte is ignored
  return 0;
}

// Only widths of 1 and 2 bytes are converted; any other width writes nothing.
CORVANE_API std::int32_t CORVANE_CALL Wave1chTo2ch(const void* src, void* dst, std::int32_t byteCount,
                                                   std::int32_t bits) noexcept {
  const std::int32_t width = bits / 8;
  if (width == 1) Convert<Spread8>(src, dst, byteCount);
  if (width == 2) Convert<Spread16>(src, dst, byteCount / 2);
  return 0;
}

CORVANE_API std::int32_t CORVANE_CALL Wave2chTo1ch(const void* src, void* dst, std::int32_t byteCount,
                                                   std::int32_t bits) noexcept {
  const std::int32_t width = bits / 8;
  if (width == 1) Convert<Mix8>(src, dst, byteCount / 2);
  if (width == 2) Convert<Mix16>(src, dst, byteCount / 4);
  return 0;
}

CORVANE_API double CORVANE_CALL GetWaveConvHzBufSize(std::int32_t srcRate, std::int32_t dstRate) noexcept {
  return static_cast<double>(dstRate) / static_cast<double>(srcRate);
}

CORVANE_API std::int32_t CORVANE_CALL WaveConvHz(const void* src, void* dst, std::int32_t byteCount,
                                                 std::int32_t channels, std::int32_t bits, std::int32_t srcRate,
                                                 std::int32_t dstRate, std::int32_t* outBytes) noexcept {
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
