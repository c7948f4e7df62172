// Peak and RMS levels per channel of interleaved integer PCM, as a recording goes on.
#ifndef CORVANE_TOOL_LEVELS_H
#define CORVANE_TOOL_LEVELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct ChannelLevel {
  double peak = 0;        // largest magnitude, 1 = full scale
  double sumSquares = 0;  // of the samples, full scale 1
  std::uint64_t samples = 0;
  double PeakDbfs() const;
  double RmsDbfs() const;
};

class LevelMeter {
 public:
  // 8-bit samples are unsigned around 128; 16, 24 and 32 bits signed.
  LevelMeter(int channels, int bitsPerSample);
  // Bytes as they come; a frame split between two calls is joined.
  void Add(const std::uint8_t* data, std::size_t bytes);
  // The levels since the last call, and a start afresh.
  std::vector<ChannelLevel> TakeInterval();
  const std::vector<ChannelLevel>& Total() const { return total_; }

 private:
  double Sample(const std::uint8_t* bytes) const;
  void AddFrame(const std::uint8_t* frame);

  int channels_;
  int bytesPerSample_;
  std::vector<std::uint8_t> partial_;
  std::vector<ChannelLevel> interval_, total_;
};

#endif
