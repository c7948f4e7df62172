// The conversions measured against memcpy of the same source, with the throughput each must
// reach relative to it. Throughput counts source bytes.
#pragma once

#include <corvane.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

constexpr std::int32_t kSourceBytes = 64 << 20;

struct Kernel {
  const char* name;
  double minimumRatio;  // of memcpy's throughput; 0 for memcpy itself
  void (*run)(const std::uint8_t* src, std::uint8_t* dst, std::int32_t bytes);
};

inline const Kernel kKernels[] = {
    {"memcpy", 0.0, [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) { std::memcpy(d, s, n); }},
    {"Wave16BitTo8Bit", 1.0, [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) { Wave16BitTo8Bit(s, d, n); }},
    {"Wave2chTo1ch/16", 1.0, [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) { Wave2chTo1ch(s, d, n, 16); }},
    {"Wave2chTo1ch/8", 1.0, [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) { Wave2chTo1ch(s, d, n, 8); }},
    {"Wave8BitTo16Bit", 0.7, [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) { Wave8BitTo16Bit(s, d, n); }},
    {"Wave1chTo2ch/16", 0.7, [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) { Wave1chTo2ch(s, d, n, 16); }},
    {"Wave1chTo2ch/8", 0.7, [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) { Wave1chTo2ch(s, d, n, 8); }},
    {"WaveConvHz/44100-48000/16x2", 0.3,
     [](const std::uint8_t* s, std::uint8_t* d, std::int32_t n) {
       std::int32_t out = 0;
       WaveConvHz(s, d, n, 2, 16, 44100, 48000, &out);
     }},
};

// Source and destination, written once so that no page is first touched while measured.
struct Buffers {
  std::vector<std::uint8_t> src = std::vector<std::uint8_t>(kSourceBytes);
  std::vector<std::uint8_t> dst = std::vector<std::uint8_t>(2 * std::size_t{kSourceBytes} + 4096, 1);
  Buffers() {
    std::uint32_t state = 1;
    for (auto& byte : src) byte = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
  }
};

}  // namespace bench
