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

// Calls take(frame - origin) with the frame of each position base + k * delta of a run (as Walk
// hands them out, or a later part of one), k from 0 to count - 1, in order; origin is at most the
// first frame. The positions are multiples of the unit 2^-shift of base's binade, so in units
// they are the integers units + k * increment, below 2^53, and a frame is one of them shifted
// right: integer additions, where converting a double to an integer per frame would cost more
// than the copy itself. From 2^20 on (a shift of at most 32) a position is exact in 32.32 fixed
// point, the frame and the fraction in two registers that an addition with carry advances.
template <class Take>
void ForEachFrame(double base, double delta, std::uint32_t count, std::int64_t origin, Take take) {
  const auto bits = std::bit_cast<std::uint64_t>(base);
  const int shift = 1075 - static_cast<int>(bits >> 52);  // base = units * 2^-shift, 0 <= shift <= 63
  std::uint64_t units = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  units -= static_cast<std::uint64_t>(origin) << shift;  // exact: origin is at most base
  const auto increment = static_cast<std::uint64_t>(std::ldexp(delta, shift));
  if (shift <= 32) {
    const auto frameOf = [shift](std::uint64_t value) { return value >> shift; };
    const auto fractionOf = [shift](std::uint64_t value) { return static_cast<std::uint32_t>(value << (32 - shift)); };
    // Four sums, each taking every fourth position, so that the carries do not chain.
    std::uint64_t f0 = frameOf(units), f1 = frameOf(units + increment), f2 = frameOf(units + 2 * increment),
                  f3 = frameOf(units + 3 * increment);
    std::uint32_t r0 = fractionOf(units), r1 = fractionOf(units + increment), r2 = fractionOf(units + 2 * increment),
                  r3 = fractionOf(units + 3 * increment);
    const std::uint64_t step = frameOf(4 * increment);
    const std::uint32_t stepFraction = fractionOf(4 * increment);
    const auto advance = [&](std::uint64_t& frame, std::uint32_t& fraction) {
      const std::uint32_t next = fraction + stepFraction;
      frame += step + (next < fraction ? 1 : 0);
      fraction = next;
    };
    std::uint32_t k = 0;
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
    const std::uint64_t rest[] = {f0, f1, f2};
    for (std::uint32_t j = 0; k < count; ++k, ++j) take(static_cast<std::int64_t>(rest[j]));
    return;
  }
  for (std::uint32_t k = 0; k < count; ++k, units += increment) take(static_cast<std::int64_t>(units >> shift));
}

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
