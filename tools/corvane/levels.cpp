#include "levels.h"

#include <algorithm>
#include <cmath>

namespace {

double Dbfs(double magnitude) { return magnitude > 0 ? 20 * std::log10(magnitude) : -INFINITY; }

}  // namespace

double ChannelLevel::PeakDbfs() const { return Dbfs(peak); }

double ChannelLevel::RmsDbfs() const { return samples == 0 ? -INFINITY : Dbfs(std::sqrt(sumSquares / samples)); }

LevelMeter::LevelMeter(int channels, int bitsPerSample)
    : channels_(std::max(channels, 1)),
      bytesPerSample_(std::max(bitsPerSample / 8, 1)),
      interval_(static_cast<std::size_t>(channels_)),
      total_(static_cast<std::size_t>(channels_)) {}

double LevelMeter::Sample(const std::uint8_t* bytes) const {
  if (bytesPerSample_ == 1) return (bytes[0] - 128) / 128.0;
  // Little-endian with the top byte signed: the top four bytes (at most) placed at the top of
  // 32 bits make every width one scale.
  const int used = std::min(bytesPerSample_, 4);
  std::uint32_t value = 0;
  for (int i = 0; i < used; ++i) value |= std::uint32_t{bytes[bytesPerSample_ - used + i]} << (8 * (4 - used + i));
  return static_cast<std::int32_t>(value) / 2147483648.0;
}

void LevelMeter::AddFrame(const std::uint8_t* frame) {
  for (int channel = 0; channel < channels_; ++channel) {
    const double sample = Sample(frame + channel * bytesPerSample_);
    for (ChannelLevel* level : {&interval_[channel], &total_[channel]}) {
      level->peak = std::max(level->peak, std::fabs(sample));
      level->sumSquares += sample * sample;
      ++level->samples;
    }
  }
}

void LevelMeter::Add(const std::uint8_t* data, std::size_t bytes) {
  const std::size_t frameBytes = static_cast<std::size_t>(channels_ * bytesPerSample_);
  while (!partial_.empty() && bytes > 0) {
    partial_.push_back(*data++);
    --bytes;
    if (partial_.size() == frameBytes) {
      AddFrame(partial_.data());
      partial_.clear();
    }
  }
  for (; bytes >= frameBytes; data += frameBytes, bytes -= frameBytes) AddFrame(data);
  partial_.insert(partial_.end(), data, data + bytes);
}

std::vector<ChannelLevel> LevelMeter::TakeInterval() {
  std::vector<ChannelLevel> levels(interval_.size());
  levels.swap(interval_);
  return levels;
}
