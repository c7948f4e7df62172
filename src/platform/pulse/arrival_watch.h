// Finds the audio that the server dropped from a record stream. Its queue overflows only while
// nobody reads the stream for longer than the queue lasts (the whole process paused), and it
// drops what comes then without a word: no hole, no notice. The source's clock goes on, so
// what has arrived falls behind the time by what was dropped, and stays behind once the queue's
// burst is in. Not synchronised: its stream's lock guards it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace platform {

class ArrivalWatch {
 public:
  static constexpr std::int64_t kStallUs = 500000;   // no arrival for this long: something waited
  static constexpr std::int64_t kSettleUs = 500000;  // then this long for the queue's burst to come
  static constexpr double kToleranceSeconds = 0.1;   // the server's and the scheduler's jitter

  void Reset(std::uint32_t bytesPerSecond) {
    *this = {};
    bytesPerSecond_ = bytesPerSecond;
  }

  // Some bytes arrived: the stream's bytes so far, at `now` (microseconds, a monotonic clock).
  // Returns the stream position (in bytes) where audio is missing, once that is known.
  std::optional<std::uint64_t> Arrived(std::int64_t now, std::uint64_t bytes) {
    if (!running_) {
      running_ = true;
      origin_ = windowStart_ = last_ = now;
      originBytes_ = bytes;
      return std::nullopt;
    }
    const double behind = static_cast<double>(now - origin_) * bytesPerSecond_ / 1e6 -
                          static_cast<double>(bytes - originBytes_);
    if (now - last_ > kStallUs && !settling_) {
      settling_ = true;
      stallEnd_ = now;
      settled_ = behind;
    }
    last_ = now;
    if (settling_) {
      settled_ = std::min(settled_, behind);
      const double tolerance = kToleranceSeconds * bytesPerSecond_;
      if (settled_ - floor_ <= tolerance) {
        settling_ = false;  // everything came
      } else if (now - stallEnd_ >= kSettleUs) {
        // Missing for good. What came after the gap came at the source's pace since the stall.
        settling_ = false;
        floor_ = windowFloor_ = settled_;
        windowStart_ = now;
        const auto after = static_cast<std::uint64_t>(static_cast<double>(now - stallEnd_) * bytesPerSecond_ / 1e6);
        return bytes - std::min(after, bytes - originBytes_);
      }
      return std::nullopt;
    }
    // How far behind the stream runs on its own, over the last second or two: it follows the
    // source's clock as it drifts from the system's.
    floor_ = std::min(floor_, behind);
    windowFloor_ = std::min(windowFloor_, behind);
    if (now - windowStart_ >= 1000000) {
      floor_ = windowFloor_;
      windowFloor_ = behind;
      windowStart_ = now;
    }
    return std::nullopt;
  }

 private:
  std::uint32_t bytesPerSecond_ = 0;
  bool running_ = false;
  std::int64_t origin_ = 0;
  std::uint64_t originBytes_ = 0;
  std::int64_t last_ = 0;
  double floor_ = 0;  // how far behind the time the stream runs when nothing is lost
  double windowFloor_ = 0;
  std::int64_t windowStart_ = 0;
  bool settling_ = false;  // after a stall, until the queue's burst is in or known short
  std::int64_t stallEnd_ = 0;
  double settled_ = 0;
};

}  // namespace platform
