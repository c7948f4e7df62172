// The frames a rate conversion picks: the positions 0, s, s+s, ... of a running sum of the
// step s in double precision, each frame at or before a position being taken while the next
// position is still at most `last`.
//
// Summing one addition at a time is a chain of dependent additions. It need not be: while the
// position stays within one binade [2^e, 2^(e+1)), every rounded addition adds the same number
// of units of 2^(e-52) (ties to even give a constant count too, once the position is even), so
// the positions of a whole binade are an integer progression. The walk below follows the exact
// double sums, binade by binade, and hands out the picked frames in runs.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define CORVANE_PICK_SSSE3 1
#include <tmmintrin.h>
#endif

namespace frame_picking {

// A run of `count` picked frames at the positions base + k * delta, k < count, each of them
// exact in double precision: within a binade, the products and sums are multiples of its unit.
struct Run {
  double base;
  double delta;
  std::uint32_t count;
};

// Whether an emitter has asked the walk to end early: one that reads or writes files may fail.
template <class Emit>
bool Stopped(const Emit& emit) {
  if constexpr (requires { emit.Stopped(); }) {
    return emit.Stopped();
  } else {
    return false;
  }
}

// Calls emit.Single(position) for a frame picked by one plain double addition, and emit.Many(run)
// for a run of frames within a binade, in output order, until the end or until emit is Stopped.
template <class Emit>
void Walk(double step, double last, Emit& emit) {
  constexpr std::uint64_t kHidden = std::uint64_t{1} << 52;
  constexpr std::uint64_t kBinadeEnd = std::uint64_t{1} << 53;
  const auto stepBits = std::bit_cast<std::uint64_t>(step);
  const int stepExponent = static_cast<int>(stepBits >> 52) - 1075;  // step = S * 2^stepExponent
  const std::uint64_t stepMantissa = (stepBits & (kHidden - 1)) | kHidden;

  double position = 0.0;
  for (;;) {
    const double next = position + step;
    // A step too small to move the position would never reach the end.
    if (next > last || next == position) return;
    emit.Single(position);
    if (Stopped(emit)) return;
    position = next;

    // position = units * 2^unitExponent with units in [2^52, 2^53).
    const auto bits = std::bit_cast<std::uint64_t>(position);
    const int unitExponent = static_cast<int>(bits >> 52) - 1075;
    std::uint64_t units = (bits & (kHidden - 1)) | kHidden;
    const int shift = -unitExponent;                    // last / unit = last << shift
    const int stepShift = unitExponent - stepExponent;  // step / unit = S / 2^stepShift
    if (shift < 0 || shift > 63 || stepShift < 0 || stepShift > 63) continue;

    // The units one addition adds: step / unit rounded to nearest, ties to even.
    std::uint64_t increment = stepMantissa >> stepShift;
    if (stepShift > 0) {
      const std::uint64_t rest = stepMantissa & ((std::uint64_t{1} << stepShift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (stepShift - 1);
      if (rest == half) {
        if (units & 1) continue;  // one plain addition makes the position even
        increment += increment & 1;
      } else if (rest > half) {
        ++increment;
      }
    }
    if (increment == 0 || increment + 2 > kBinadeEnd) continue;

    // Steps stay exact within the binade while units + increment + 1 < 2^53, and go on while
    // the next position is at most last, that is units + increment <= last / unit.
    const std::uint64_t lastBinadeUnits = kBinadeEnd - 2 - increment;
    const bool lastInBinade = last < std::ldexp(1.0, unitExponent + 53);
    const std::uint64_t lastUnits =
        lastInBinade ? static_cast<std::uint64_t>(last) << shift : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t untilLast = (lastUnits - units) / increment;
    const std::uint64_t untilBinadeEnd = units <= lastBinadeUnits ? (lastBinadeUnits - units) / increment + 1 : 0;
    constexpr std::uint64_t kLongestRun = std::uint64_t{1} << 30;
    const std::uint64_t count = std::min({untilLast, untilBinadeEnd, kLongestRun});
    if (count > 0) {
      emit.Many(
          Run{position, std::ldexp(static_cast<double>(increment), unitExponent), static_cast<std::uint32_t>(count)});
      if (Stopped(emit)) return;
    }
    if (count == untilLast) return;  // the position after the run would pass last
    units += count * increment;
    position = std::ldexp(static_cast<double>(units), unitExponent);
  }
}

// The number of frames that Walk picks.
inline std::int64_t Count(double step, double last) {
  struct Counter {
    std::uint64_t frames = 0;
    void Single(double) { ++frames; }
    void Many(const Run& run) { frames += run.count; }
  } counter;
  Walk(step, last, counter);
  return static_cast<std::int64_t>(counter.frames);
}

// The positions base + k * delta of a run (as Walk hands them out, or a later part of one), less
// origin, which is at most base: they are multiples of the unit 2^-shift of base's binade, so in
// units they are the integers units + k * increment, below 2^53, and a frame is one of them
// shifted right. From 2^20 on (a shift of at most 32) a position is exact in 32.32 fixed point.
struct RunUnits {
  std::uint64_t units, increment;
  int shift;

  RunUnits(double base, double delta, std::int64_t origin) {
    const auto bits = std::bit_cast<std::uint64_t>(base);
    shift = 1075 - static_cast<int>(bits >> 52);  // base = units * 2^-shift, 0 <= shift <= 63
    units = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    units -= static_cast<std::uint64_t>(origin) << shift;
    increment = static_cast<std::uint64_t>(std::ldexp(delta, shift));
  }
  bool Fixed() const { return shift <= 32; }
  std::uint64_t FrameOf(std::uint64_t value) const { return value >> shift; }
  std::uint32_t FractionOf(std::uint64_t value) const { return static_cast<std::uint32_t>(value << (32 - shift)); }
};

// Calls take(frame - origin) with the frame of each position base + k * delta of a run, k from 0
// to count - 1, in order. On 64-bit targets by integer additions, where converting a double to
// an integer per frame would cost more than the copy itself: in fixed point the frame and the
// fraction sit in two registers that an addition with carry advances, four such sums taking
// every fourth position, so that the carries do not chain.
template <class Take>
void ForEachFrame(double base, double delta, std::uint32_t count, std::int64_t origin, Take take) {
  std::uint32_t k = 0;
  if constexpr (sizeof(void*) < 8) {
    // 64-bit integers take pairs of registers, too few for four sums: four interleaved double
    // sums instead, each exact as the run's positions are.
    const double stride = 4 * delta;
    double p0 = base, p1 = base + delta, p2 = base + 2 * delta, p3 = base + 3 * delta;
    for (; k + 4 <= count; k += 4, p0 += stride, p1 += stride, p2 += stride, p3 += stride) {
      take(static_cast<std::int32_t>(p0) - origin);
      take(static_cast<std::int32_t>(p1) - origin);
      take(static_cast<std::int32_t>(p2) - origin);
      take(static_cast<std::int32_t>(p3) - origin);
    }
    for (; k < count; ++k) take(static_cast<std::int32_t>(base + static_cast<double>(k) * delta) - origin);
    return;
  }
  const RunUnits run(base, delta, origin);
  if (run.Fixed()) {
    const std::uint64_t u = run.units, i = run.increment;
    std::uint64_t f0 = run.FrameOf(u), f1 = run.FrameOf(u + i), f2 = run.FrameOf(u + 2 * i),
                  f3 = run.FrameOf(u + 3 * i);
    std::uint32_t r0 = run.FractionOf(u), r1 = run.FractionOf(u + i), r2 = run.FractionOf(u + 2 * i),
                  r3 = run.FractionOf(u + 3 * i);
    const std::uint64_t step = run.FrameOf(4 * i);
    const std::uint32_t stepFraction = run.FractionOf(4 * i);
    const auto advance = [&](std::uint64_t& frame, std::uint32_t& fraction) {
      const std::uint32_t next = fraction + stepFraction;
      frame += step + (next < fraction ? 1 : 0);
      fraction = next;
    };
    for (; k + 4 <= count; k += 4) {
      take(static_cast<std::int64_t>(f0));
      take(static_cast<std::int64_t>(f1));
      take(static_cast<std::int64_t>(f2));
      take(static_cast<std::int64_t>(f3));
      advance(f0, r0);
      advance(f1, r1);
      advance(f2, r2);
      advance(f3, r3);
    }
  }
  for (std::uint64_t units = run.units + k * run.increment; k < count; ++k, units += run.increment) {
    take(static_cast<std::int64_t>(run.FrameOf(units)));
  }
}

#if CORVANE_PICK_SSSE3
inline bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// A run of steps below 1 in fixed point, 16 bytes of output at a time while the 16 bytes from the
// current frame lie within `limit` frames (from origin): the group's frames are the current one
// plus 0 or more, as many as the carries of its fractions, and one shuffle moves them. Returns
// the positions done; ForEachFrame takes the rest.
template <std::size_t FrameBytes>
__attribute__((target("ssse3"))) std::uint32_t GatherFrames(const RunUnits& run, std::uint32_t count,
                                                            const std::uint8_t* frames, std::int64_t limit,
                                                            std::uint8_t* out) {
  static_assert(FrameBytes == 1 || FrameBytes == 2);
  constexpr std::uint32_t kGroup = 16 / FrameBytes;  // positions in 16 bytes
  if (!run.Fixed() || run.FrameOf(run.increment) != 0) return 0;
  // For the j-th position of a group: the carries and the fraction of j times the step's fraction,
  // four positions to a vector.
  const std::uint32_t stepFraction = run.FractionOf(run.increment);
  alignas(16) std::int32_t carries[16] = {}, fractions[16] = {};
  for (std::uint32_t j = 0; j < kGroup; ++j) {
    const std::uint64_t sum = std::uint64_t{j} * stepFraction;
    carries[j] = static_cast<std::int32_t>(sum >> 32);
    fractions[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
  }
  const auto load = [](const std::int32_t* at) { return _mm_load_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i c0 = load(carries), c1 = load(carries + 4), c2 = load(carries + 8), c3 = load(carries + 12);
  const __m128i f0 = load(fractions), f1 = load(fractions + 4), f2 = load(fractions + 8), f3 = load(fractions + 12);
  const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000u));
  std::uint64_t frame = run.FrameOf(run.units);
  std::uint32_t at = run.FractionOf(run.units);
  const std::uint32_t groupFraction = run.FractionOf(kGroup * run.increment);
  const std::uint64_t groupFrames = run.FrameOf(kGroup * run.increment);
  std::uint32_t done = 0;
  for (; done + kGroup <= count && static_cast<std::int64_t>(frame + kGroup) <= limit; done += kGroup) {
    // The frames after the current one: the carries, and one more where at + fraction wraps, that
    // is where it falls below at, compared as signed numbers with their top bits flipped.
    const __m128i flipped = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(at)), top);
    const auto after = [flipped](__m128i carry, __m128i fraction) {
      return _mm_sub_epi32(carry, _mm_cmpgt_epi32(flipped, _mm_add_epi32(flipped, fraction)));
    };
    __m128i index;  // of each output byte in the 16 from the current frame
    if constexpr (FrameBytes == 1) {
      index = _mm_packus_epi16(_mm_packs_epi32(after(c0, f0), after(c1, f1)),
                               _mm_packs_epi32(after(c2, f2), after(c3, f3)));
    } else {
      const __m128i first = _mm_slli_epi16(_mm_packs_epi32(after(c0, f0), after(c1, f1)), 1);  // a frame's low byte
      index = _mm_add_epi16(_mm_or_si128(first, _mm_slli_epi16(first, 8)), _mm_set1_epi16(0x0100));
    }
    const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + frame * FrameBytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + std::size_t{done} * FrameBytes), _mm_shuffle_epi8(source, index));
    const std::uint32_t next = at + groupFraction;
    frame += groupFrames + (next < at ? 1 : 0);
    at = next;
  }
  return done;
}
#endif

// Copies the frames that the rate conversion picks to consecutive output frames.
template <std::size_t FrameBytes>
struct FrameCopier {
  const std::uint8_t* __restrict src;
  std::uint8_t* __restrict out;
  std::size_t frameBytes;  // used when FrameBytes is 0

  std::size_t Size() const { return FrameBytes != 0 ? FrameBytes : frameBytes; }
  void Single(double position) {
    // Positions stay below 2^31: a 32-bit signed conversion, cheap on x86 too, does.
    std::memcpy(out, src + static_cast<std::size_t>(static_cast<std::int32_t>(position)) * Size(), Size());
    out += Size();
  }
  void Many(const Run& run) {
    ForEachFrame(run.base, run.delta, run.count, 0, [this](std::int64_t frame) {
      std::memcpy(out, src + static_cast<std::size_t>(frame) * Size(), Size());
      out += Size();
    });
  }
};

// Picks frames from a source that arrives in blocks of whole frames, in order: window.Reach(frame)
// makes the block that holds `frame` current (the picked frames never go back), window.Data()
// is that block, from the frame window.Start() up to window.End(). The picked frames gather in
// a block of `capacity` frames, handed to flush(block, bytes) when it is full and by Finish.
// A failed Reach or flush stops the walk.
template <std::size_t FrameBytes, class Window, class Flush>
struct StreamingCopier {
  Window& window;
  std::uint8_t* block;
  std::uint32_t capacity;
  Flush& flush;
  std::uint32_t filled = 0;
  bool stopped = false;

  bool Stopped() const { return stopped; }
  void Single(double position) {
    const std::int64_t frame = static_cast<std::int32_t>(position);
    if (!window.Reach(frame)) {
      stopped = true;
      return;
    }
    std::memcpy(block + std::size_t{filled} * FrameBytes, window.Data() + (frame - window.Start()) * FrameBytes,
                FrameBytes);
    if (++filled == capacity) Hand();
  }
  void Many(const Run& run) {
    for (std::uint32_t done = 0; done < run.count && !stopped;) {
      // Positions base + k * delta are exact for every k of the run, so a part starts exactly.
      const double base = run.base + static_cast<double>(done) * run.delta;
      if (!window.Reach(static_cast<std::int32_t>(base))) {
        stopped = true;
        return;
      }
      const std::uint32_t part = InWindow(base, run.delta, std::min(run.count - done, capacity - filled));
      Copy(base, run.delta, part);
      done += part;
      filled += part;
      if (filled == capacity) Hand();
    }
  }
  void Finish() {
    if (filled > 0 && !stopped) Hand();
  }

 private:
  // How many of the `limit` positions base + k * delta lie before the window's end; at least
  // one, since base does. Each position is exact, so the comparisons are too.
  std::uint32_t InWindow(double base, double delta, std::uint32_t limit) const {
    const auto end = static_cast<double>(window.End());
    const double estimate = std::ceil((end - base) / delta);
    std::uint32_t count = estimate >= limit ? limit : static_cast<std::uint32_t>(std::max(estimate, 1.0));
    while (count > 1 && base + static_cast<double>(count - 1) * delta >= end) --count;
    while (count < limit && base + static_cast<double>(count) * delta < end) ++count;
    return count;
  }
  void Copy(double base, double delta, std::uint32_t count) {
    const std::uint8_t* __restrict frames = window.Data();
    std::uint8_t* __restrict out = block + std::size_t{filled} * FrameBytes;
#if CORVANE_PICK_SSSE3
    // Frames of four bytes are copied as fast one by one.
    if constexpr (FrameBytes == 1 || FrameBytes == 2) {
      if (delta < 1 && HasSsse3()) {
        const std::uint32_t done = GatherFrames<FrameBytes>(RunUnits(base, delta, window.Start()), count, frames,
                                                            window.End() - window.Start(), out);
        out += std::size_t{done} * FrameBytes;
        base += static_cast<double>(done) * delta;  // exact: a later position of the run
        count -= done;
      }
    }
#endif
    ForEachFrame(base, delta, count, window.Start(), [&](std::int64_t frame) {
      std::memcpy(out, frames + frame * FrameBytes, FrameBytes);
      out += FrameBytes;
    });
  }
  void Hand() {
    if (!flush(block, static_cast<std::int64_t>(filled) * static_cast<std::int64_t>(FrameBytes))) stopped = true;
    filled = 0;
  }
};

}  // namespace frame_picking
