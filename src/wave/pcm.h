// The PCM sample conversions as kinds of unit (a sample or a frame), each a step per unit and,
// with SSE2, a step per vector of units: the public conversions run one kind over a caller's
// buffer; file conversion runs a width and a channel kind fused into one (Then), so that the
// bytes between them never leave the registers.
//
// Large outputs are written with streaming stores, as memcpy does: they would evict the cache
// anyway, and skipping the read-for-ownership of the destination saves a third of the memory
// traffic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define CORVANE_SSE2 1
#include <emmintrin.h>
#endif

namespace pcm {

using Byte = std::uint8_t;

inline std::int16_t Load16(const Byte* at) {
  std::int16_t value;
  std::memcpy(&value, at, 2);
  return value;
}

inline void Store16(Byte* at, std::int16_t value) { std::memcpy(at, &value, 2); }

#if CORVANE_SSE2
// Outputs from this size on bypass the cache.
constexpr std::int64_t kStreamingBytes = 4 << 20;

inline __m128i Load(const Byte* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

template <bool Streaming>
void Store(Byte* at, __m128i value) {
  if constexpr (Streaming) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(at), value);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
  }
}

inline __m128i TopBits() { return _mm_set1_epi8(static_cast<char>(0x80)); }
#endif

// Each kind converts units of kIn bytes into units of kOut bytes, kVectorUnits of them at a time
// in Vector. NewCount is the size of the buffer that holds its result for `count` bytes: twice or
// half of them, whatever whole units they hold.
template <int In, int Out, int VectorUnits>
struct UnitSizes {
  static constexpr int kIn = In, kOut = Out, kVectorUnits = VectorUnits;
  static std::int64_t NewCount(std::int64_t count) { return Out > In ? count * (Out / In) : count / (In / Out); }
};

// The same format: file conversion copies whole frames only when the rate changes.
struct Copy : UnitSizes<1, 1, 16> {
  static void Unit(const Byte* in, Byte* out) { out[0] = in[0]; }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    Store<Streaming>(out, Load(in));
  }
#endif
};

// u -> (u - 128) * 256: a zero low byte, the high byte u with its top bit inverted.
struct Widen : UnitSizes<1, 2, 16> {
  static void Unit(const Byte* in, Byte* out) {
    out[0] = 0;
    out[1] = in[0] ^ 0x80;
  }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    const __m128i high = _mm_xor_si128(Load(in), TopBits());
    Store<Streaming>(out, _mm_unpacklo_epi8(_mm_setzero_si128(), high));
    Store<Streaming>(out + 16, _mm_unpackhi_epi8(_mm_setzero_si128(), high));
  }
#endif
};

// s -> (s >> 8) + 128: the high byte with its top bit inverted.
struct Narrow : UnitSizes<2, 1, 16> {
  static void Unit(const Byte* in, Byte* out) { out[0] = in[1] ^ 0x80; }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    const __m128i high = _mm_packus_epi16(_mm_srli_epi16(Load(in), 8), _mm_srli_epi16(Load(in + 16), 8));
    Store<Streaming>(out, _mm_xor_si128(high, TopBits()));
  }
#endif
};

// One sample becomes a frame of two equal samples.
struct Spread8 : UnitSizes<1, 2, 16> {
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

struct Spread16 : UnitSizes<2, 4, 8> {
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
struct Mix8 : UnitSizes<2, 1, 16> {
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
struct Mix16 : UnitSizes<4, 2, 8> {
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

// First, then Second on what First made: a unit is as many of First's units as make one of
// Second's (one or two), so it converts exactly the whole units that the two in turn convert.
template <class First, class Second>
struct Then {
  static constexpr int kPer = Second::kIn / First::kOut;  // First's units in one unit
  static_assert(kPer * First::kOut == Second::kIn);
  static constexpr int kIn = kPer * First::kIn, kOut = Second::kOut;
  // Whole vectors of both kinds.
  static constexpr int kVectorUnits = std::max(First::kVectorUnits / kPer, Second::kVectorUnits);
  static_assert(kVectorUnits * kPer % First::kVectorUnits == 0 && kVectorUnits % Second::kVectorUnits == 0);

  static std::int64_t NewCount(std::int64_t count) { return Second::NewCount(First::NewCount(count)); }

  static void Unit(const Byte* in, Byte* out) {
    Byte middle[Second::kIn];
    for (int k = 0; k < kPer; ++k) First::Unit(in + k * First::kIn, middle + k * First::kOut);
    Second::Unit(middle, out);
  }
#if CORVANE_SSE2
  template <bool Streaming>
  static void Vector(const Byte* in, Byte* out) {
    constexpr int kFirstVectors = kVectorUnits * kPer / First::kVectorUnits;
    constexpr int kSecondVectors = kVectorUnits / Second::kVectorUnits;
    alignas(16) Byte middle[kVectorUnits * Second::kIn];
    for (int k = 0; k < kFirstVectors; ++k) {
      First::template Vector<false>(in + k * First::kVectorUnits * First::kIn,
                                    middle + k * First::kVectorUnits * First::kOut);
    }
    for (int k = 0; k < kSecondVectors; ++k) {
      Second::template Vector<Streaming>(middle + k * Second::kVectorUnits * Second::kIn,
                                         out + k * Second::kVectorUnits * Second::kOut);
    }
  }
#endif
};

// Converts `units` units of `Kind` from `src` to `dst`.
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

// Calls visit.template operator()<Kind, FrameBytes>() with the kind that converts frames of
// `bits` and `channels` into frames of `dstBits` and `dstChannels` (8 or 16, 1 or 2 each): the
// width first, then the channels at the new width, as a file conversion's stages run; and the
// source's frame size.
template <class Visit>
decltype(auto) WithKind(int bits, int channels, int dstBits, int dstChannels, Visit&& visit) {
  switch ((bits == 16) << 3 | (channels == 2) << 2 | (dstBits == 16) << 1 | (dstChannels == 2)) {
    case 0b0001:
      return visit.template operator()<Spread8, 1>();
    case 0b0010:
      return visit.template operator()<Widen, 1>();
    case 0b0011:
      return visit.template operator()<Then<Widen, Spread16>, 1>();
    case 0b0100:
      return visit.template operator()<Mix8, 2>();
    case 0b0101:
      return visit.template operator()<Copy, 2>();
    case 0b0110:
      return visit.template operator()<Then<Widen, Mix16>, 2>();
    case 0b0111:
      return visit.template operator()<Widen, 2>();
    case 0b1000:
      return visit.template operator()<Narrow, 2>();
    case 0b1001:
      return visit.template operator()<Then<Narrow, Spread8>, 2>();
    case 0b1010:
      return visit.template operator()<Copy, 2>();
    case 0b1011:
      return visit.template operator()<Spread16, 2>();
    case 0b1100:
      return visit.template operator()<Then<Narrow, Mix8>, 4>();
    case 0b1101:
      return visit.template operator()<Narrow, 4>();
    case 0b1110:
      return visit.template operator()<Mix16, 4>();
    case 0b1111:
      return visit.template operator()<Copy, 4>();
    default:
      return visit.template operator()<Copy, 1>();
  }
}

}  // namespace pcm
