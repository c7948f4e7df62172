// WAV header and PCM conversions: the worked examples, and the rate conversion against a
// plain one-addition-at-a-time loop.
#include <corvane.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wave/frame_picking.h"
#include "wave/pcm.h"
#include "wave_golden.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Samples16(std::initializer_list<int> samples) {
  Bytes bytes;
  for (int s : samples) {
    bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  return bytes;
}

TEST(WaveHeader, WorkedExampleIsTheseBytes) {
  const Bytes expected = {0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
                          0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1,
                          0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00};
  Bytes header(64, 0xEE);
  EXPECT_EQ(cvr_CreateWaveHeader(header.data(), 2, 44100, 16, 0), 0);
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 44), expected);
  EXPECT_EQ(Bytes(header.begin() + 44, header.end()), Bytes(20, 0xEE)) << "written past the header";
  EXPECT_EQ(cvr_GetWaveHeaderSize(), 44);
}

struct HeaderCase {
  int32_t channels;
  uint32_t rate;
  int32_t bits;
  uint32_t dataSize;
  uint32_t riffSize, byteRate, blockAlign, storedChannels, storedBits;
};

class WaveHeaderFields : public ::testing::TestWithParam<HeaderCase> {};

uint32_t Field(const Bytes& header, std::size_t offset, std::size_t width) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(header[offset + i]) << (8 * i);
  return value;
}

TEST_P(WaveHeaderFields, FollowTheArgumentsModuloTheirWidths) {
  const HeaderCase& c = GetParam();
  Bytes header(44);
  cvr_CreateWaveHeader(header.data(), c.channels, c.rate, c.bits, c.dataSize);
  EXPECT_EQ(Field(header, 4, 4), c.riffSize);
  EXPECT_EQ(Field(header, 22, 2), c.storedChannels);
  EXPECT_EQ(Field(header, 24, 4), c.rate);
  EXPECT_EQ(Field(header, 28, 4), c.byteRate);
  EXPECT_EQ(Field(header, 32, 2), c.blockAlign);
  EXPECT_EQ(Field(header, 34, 2), c.storedBits);
  EXPECT_EQ(Field(header, 40, 4), c.dataSize);
  EXPECT_EQ(Field(header, 16, 4), 16u);
  EXPECT_EQ(Field(header, 20, 2), 1u);
}

INSTANTIATE_TEST_SUITE_P(Edges, WaveHeaderFields,
                         ::testing::Values(HeaderCase{2, 44100, 16, 0xFFFFFFF0u, 0x14, 176400, 4, 2, 16},
                                           HeaderCase{65535, 48000, 16, 0, 36, 3145632000u, 0xFFFE, 65535, 16},
                                           HeaderCase{1, 8000, 12, 10, 46, 8000, 1, 1, 12},
                                           HeaderCase{3, 8000, 4, 0, 36, 0, 0, 3, 4},
                                           HeaderCase{0x10002, 44100, 0x10010, 0, 36, 176400, 4, 2, 16}));

struct ConversionCase {
  const char* name;
  int32_t (*convert)(const void*, void*, int32_t, int32_t);
  Bytes source;
  int32_t byteCount;
  int32_t bits;
  Bytes expected;  // the destination, which starts filled with 0xEE
};

int32_t To16(const void* s, void* d, int32_t n, int32_t) { return Wave8BitTo16Bit(s, d, n); }
int32_t To8(const void* s, void* d, int32_t n, int32_t) { return Wave16BitTo8Bit(s, d, n); }

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, GivesTheWorkedResult) {
  const ConversionCase& c = GetParam();
  Bytes dst(c.expected.size() + 4, 0xEE);
  EXPECT_EQ(c.convert(c.source.data(), dst.data(), c.byteCount, c.bits), 0);
  Bytes expected = c.expected;
  expected.resize(dst.size(), 0xEE);
  EXPECT_EQ(dst, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Conversion,
    ::testing::Values(
        ConversionCase{
            "EightToSixteen", To16, {0x00, 0x80, 0xFF, 0x7F}, 4, 0, {0x00, 0x80, 0x00, 0x00, 0x00, 0x7F, 0x00, 0xFF}},
        ConversionCase{"SixteenToEight",
                       To8,
                       Samples16({-32768, -256, -1, 0, 255, 256, 32767}),
                       14,
                       0,
                       {0, 127, 127, 128, 128, 129, 255}},
        ConversionCase{"SixteenToEightOddCount",
                       To8,
                       Samples16({-32768, -256, -1, 0, 255, 256, 32767, 5}),
                       15,
                       0,
                       {0, 127, 127, 128, 128, 129, 255}},
        ConversionCase{"EightToSixteenNothingForZero", To16, {1, 2}, 0, 0, {}},
        ConversionCase{"MonoToStereo16", Wave1chTo2ch, Samples16({100, -200}), 4, 16,
                       Samples16({100, 100, -200, -200})},
        ConversionCase{"MonoToStereo8", Wave1chTo2ch, {0x10, 0x90}, 2, 8, {0x10, 0x10, 0x90, 0x90}},
        ConversionCase{"StereoToMono16", Wave2chTo1ch, Samples16({100, 201, -3, 0, -32768, -32768, 32767, 32767}), 16,
                       16, Samples16({150, -1, -32768, 32767})},
        ConversionCase{"StereoToMono8", Wave2chTo1ch, {0x00, 0xFF, 0x81, 0x80}, 4, 8, {0x7F, 0x80}},
        ConversionCase{"StereoToMonoPartialFrame", Wave2chTo1ch, Samples16({10, 20, 30}), 6, 16, Samples16({15})},
        ConversionCase{"MonoToStereo24WritesNothing", Wave1chTo2ch, {1, 2, 3}, 3, 24, {}},
        ConversionCase{"StereoToMono24WritesNothing", Wave2chTo1ch, {1, 2, 3, 4, 5, 6}, 6, 24, {}},
        ConversionCase{"MonoToStereoBelow8BitsWritesNothing", Wave1chTo2ch, {1, 2}, 2, 7, {}},
        ConversionCase{"StereoToMonoZeroBitsWritesNothing", Wave2chTo1ch, {1, 2}, 2, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Conversion, RoundTripsKeepOrClearTheLowByte) {
  Bytes eight(256);
  for (int i = 0; i < 256; ++i) eight[i] = static_cast<std::uint8_t>(i);
  Bytes sixteen(512), back(256);
  Wave8BitTo16Bit(eight.data(), sixteen.data(), 256);
  Wave16BitTo8Bit(sixteen.data(), back.data(), 512);
  EXPECT_EQ(back, eight);

  const Bytes samples = Samples16({-1, 255, 12345, -32768});
  Bytes narrow(4), wide(8);
  Wave16BitTo8Bit(samples.data(), narrow.data(), 8);
  Wave8BitTo16Bit(narrow.data(), wide.data(), 4);
  EXPECT_EQ(wide, Samples16({-256, 0, 12288, -32768}));
}

TEST(RateFactor, IsTheQuotientOfTheRates) {
  EXPECT_EQ(GetWaveConvHzBufSize(44100, 48000), 48000.0 / 44100.0);
  EXPECT_NEAR(GetWaveConvHzBufSize(44100, 48000), 1.08843537414966, 1e-14);
  EXPECT_EQ(GetWaveConvHzBufSize(8000, 16000), 2.0);
  EXPECT_TRUE(std::isinf(GetWaveConvHzBufSize(0, 16000)));
  EXPECT_TRUE(std::isnan(GetWaveConvHzBufSize(0, 0)));
}

// 16-bit mono frames with the values 0, 1, 2, ...; the output as frame values.
std::vector<int> ConvertRate(int frames, int32_t srcRate, int32_t dstRate, int32_t byteCount = -1,
                             int32_t* result = nullptr) {
  std::vector<std::int16_t> src(frames);
  for (int i = 0; i < frames; ++i) src[i] = static_cast<std::int16_t>(i);
  std::vector<std::int16_t> dst(static_cast<std::size_t>(frames) * 8 + 8, -1);
  int32_t out = -7;
  const int32_t r =
      WaveConvHz(src.data(), dst.data(), byteCount < 0 ? frames * 2 : byteCount, 1, 16, srcRate, dstRate, &out);
  if (result != nullptr) *result = r;
  EXPECT_GE(out, 0);
  return std::vector<int>(dst.begin(), dst.begin() + std::max(out, 0) / 2);
}

TEST(RateConversion, WorkedExamples) {
  EXPECT_EQ(ConvertRate(4, 8000, 16000), (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(ConvertRate(10, 48000, 16000), (std::vector<int>{0, 3, 6}));
  EXPECT_EQ(ConvertRate(5, 44100, 48000), (std::vector<int>{0, 0, 1, 2}));
  // The seventh position sums to 0.9999999999999999 and still picks frame 0.
  EXPECT_EQ(ConvertRate(3, 8000, 48000), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1}));
  EXPECT_EQ(ConvertRate(1, 8000, 16000), std::vector<int>{});
  EXPECT_EQ(ConvertRate(4, 8000, 16000, 1), std::vector<int>{});
}

TEST(RateConversion, RunningSumOverALongSourcePicksOneFrameLess) {
  std::vector<std::uint8_t> src(480000), dst(2880000 + 16);
  int32_t out = 0;
  ASSERT_EQ(WaveConvHz(src.data(), dst.data(), 480000, 1, 8, 8000, 48000, &out), 0);
  EXPECT_EQ(out, 2879993);
}

TEST(RateConversion, EqualRatesTouchNothing) {
  Bytes src(8, 1), dst(16, 0xEE);
  int32_t out = 1234;
  EXPECT_EQ(WaveConvHz(src.data(), dst.data(), 8, 1, 16, 44100, 44100, &out), CVR_CONVHZ_SAME_RATE);
  EXPECT_EQ(out, 1234);
  EXPECT_EQ(dst, Bytes(16, 0xEE));
}

struct InvalidCase {
  int32_t channels, bits, srcRate, dstRate;
};

class RateConversionInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(RateConversionInvalid, WritesNothingAndReportsIt) {
  const InvalidCase& c = GetParam();
  Bytes src(64, 1), dst(4096, 0xEE);
  int32_t out = 1234;
  EXPECT_EQ(WaveConvHz(src.data(), dst.data(), 64, c.channels, c.bits, c.srcRate, c.dstRate, &out), CVR_CONVHZ_INVALID);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(dst, Bytes(4096, 0xEE));
}

INSTANTIATE_TEST_SUITE_P(Arguments, RateConversionInvalid,
                         ::testing::Values(InvalidCase{1, 16, 0, 8000}, InvalidCase{1, 16, 8000, 0},
                                           InvalidCase{1, 16, -8000, 8000}, InvalidCase{1, 16, 8000, -1},
                                           InvalidCase{1, 7, 8000, 16000}, InvalidCase{0, 16, 8000, 16000},
                                           InvalidCase{-2, 16, 8000, 16000}));

// The running sum as written: one double addition per output frame.
std::vector<std::uint8_t> ReferenceRate(const std::vector<std::uint8_t>& src, int32_t frameBytes, int32_t srcRate,
                                        int32_t dstRate) {
  const std::int64_t frames = static_cast<std::int64_t>(src.size()) / frameBytes;
  std::vector<std::uint8_t> out;
  if (frames <= 0) return out;
  const double step = static_cast<double>(srcRate) / static_cast<double>(dstRate);
  const auto last = static_cast<double>(frames - 1);
  out.reserve(static_cast<std::size_t>(static_cast<double>(dstRate) / srcRate * src.size()) + 64);
  for (double position = 0.0;;) {
    const double next = position + step;
    if (next > last) break;
    const std::size_t end = out.size();
    out.resize(end + static_cast<std::size_t>(frameBytes));
    std::memcpy(out.data() + end, src.data() + static_cast<std::int64_t>(position) * frameBytes,
                static_cast<std::size_t>(frameBytes));
    position = next;
  }
  return out;
}

TEST(RateConversion, PicksTheFramesOfTheRunningSumForEveryRatePair) {
  const int32_t rates[] = {1, 3, 7999, 8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000, 384000};
  struct Shape {
    int32_t channels, bits;
  };
  const Shape shapes[] = {{1, 8}, {2, 8}, {1, 16}, {2, 16}, {3, 24}};
  std::mt19937 random(7);
  for (const int32_t srcRate : rates) {
    for (const int32_t dstRate : rates) {
      if (srcRate == dstRate) continue;
      const double factor = static_cast<double>(dstRate) / srcRate;
      for (const Shape shape : shapes) {
        const int32_t frameBytes = shape.bits / 8 * shape.channels;
        // Large factors: a few frames already give hundreds of thousands of positions.
        const int32_t frames = factor > 50 ? 4 : 20011;
        std::vector<std::uint8_t> src(static_cast<std::size_t>(frames) * frameBytes + 1);
        for (auto& byte : src) byte = static_cast<std::uint8_t>(random());
        const std::vector<std::uint8_t> expected = ReferenceRate(src, frameBytes, srcRate, dstRate);
        std::vector<std::uint8_t> dst(expected.size() + 64, 0xEE);
        int32_t out = -1;
        ASSERT_EQ(WaveConvHz(src.data(), dst.data(), static_cast<int32_t>(src.size()), shape.channels, shape.bits,
                             srcRate, dstRate, &out),
                  0);
        ASSERT_EQ(out, static_cast<int32_t>(expected.size())) << srcRate << " -> " << dstRate;
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin())) << srcRate << " -> " << dstRate;
        ASSERT_EQ(dst[expected.size()], 0xEE);
      }
    }
  }
}

TEST(RateConversion, PicksTheFramesOfTheRunningSumOverLongSources) {
  // Millions of frames take the position through many binades, where the sum drifts.
  const struct {
    int32_t srcRate, dstRate, frames;
  } cases[] = {{44100, 48000, 3000000}, {48000, 44100, 5000000}, {8000, 48000, 480000},
               {22050, 8000, 9000000},  {96000, 7999, 20000000}, {11025, 44100, 2000000}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> src(static_cast<std::size_t>(c.frames) * 2);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const std::vector<std::uint8_t> expected = ReferenceRate(src, 2, c.srcRate, c.dstRate);
    std::vector<std::uint8_t> dst(expected.size() + 16);
    int32_t out = 0;
    ASSERT_EQ(WaveConvHz(src.data(), dst.data(), static_cast<int32_t>(src.size()), 1, 16, c.srcRate, c.dstRate, &out),
              0);
    ASSERT_EQ(out, static_cast<int32_t>(expected.size())) << c.srcRate << " -> " << c.dstRate;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin())) << c.srcRate << " -> " << c.dstRate;
  }
}

// A source seen a block at a time, each block a copy of its own size, as file conversion reads it.
struct BlockWindow {
  const Bytes& source;
  std::int64_t frameBytes, blockFrames;
  std::int64_t start = 0, end = 0;
  Bytes block;

  bool Reach(std::int64_t frame) {
    while (frame >= end) {
      start = end;
      const std::int64_t count = std::min(blockFrames, static_cast<std::int64_t>(source.size()) / frameBytes - start);
      if (count <= 0) return false;
      block.assign(source.begin() + start * frameBytes, source.begin() + (start + count) * frameBytes);
      end = start + count;
    }
    return true;
  }
  const std::uint8_t* Data() const { return block.data(); }
  std::int64_t Start() const { return start; }
  std::int64_t End() const { return end; }
};

template <std::size_t FrameBytes>
void ExpectStreamingPicksTheRunningSum(int32_t srcRate, int32_t dstRate, std::int64_t frames) {
  Bytes source(static_cast<std::size_t>(frames) * FrameBytes);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 2654435761u >> 11);
  const Bytes expected = ReferenceRate(source, FrameBytes, srcRate, dstRate);
  // A prime number of frames per block and per handed block: their ends fall everywhere.
  BlockWindow window{source, FrameBytes, 65521, 0, 0, {}};
  Bytes picked(1021 * FrameBytes);
  Bytes out;
  auto flush = [&out](const std::uint8_t* block, std::int64_t bytes) {
    out.insert(out.end(), block, block + bytes);
    return true;
  };
  frame_picking::StreamingCopier<FrameBytes, BlockWindow, decltype(flush)> copier{window, picked.data(), 1021, flush};
  frame_picking::Walk(static_cast<double>(srcRate) / dstRate, static_cast<double>(frames - 1), copier);
  copier.Finish();
  EXPECT_FALSE(copier.Stopped());
  ASSERT_EQ(out.size(), expected.size()) << FrameBytes << " bytes, " << srcRate << " -> " << dstRate;
  EXPECT_TRUE(out == expected) << FrameBytes << " bytes, " << srcRate << " -> " << dstRate;
}

// File conversion picks from blocks of the source: the same frames as over the whole source,
// past 2^20 frames too, where positions are followed in fixed point, relative to each block.
TEST(RateConversion, StreamingFromBlocksPicksTheFramesOfTheRunningSum) {
  const struct {
    int32_t srcRate, dstRate;
  } pairs[] = {{44100, 48000}, {48000, 44100}, {8000, 48000}, {22050, 8000}, {96000, 7999}};
  for (const auto pair : pairs) {
    ExpectStreamingPicksTheRunningSum<1>(pair.srcRate, pair.dstRate, 3000000);
    ExpectStreamingPicksTheRunningSum<2>(pair.srcRate, pair.dstRate, 1500000);
    ExpectStreamingPicksTheRunningSum<4>(pair.srcRate, pair.dstRate, 1200000);
  }
}

// Large buffers take the vector paths, with streaming stores from a few MiB of output on; each
// must give what the unit-by-unit path gives on short pieces, at every destination alignment.
TEST(Conversion, LargeBuffersConvertLikeShortPieces) {
  struct Kind {
    const char* name;
    int32_t (*convert)(const void*, void*, int32_t, int32_t);
    int32_t bits;
    int32_t inUnit, outUnit;  // bytes of a sample or frame, in and out
  };
  const Kind kinds[] = {{"8to16", To16, 0, 1, 2},          {"16to8", To8, 0, 2, 1},
                        {"1to2x8", Wave1chTo2ch, 8, 1, 2}, {"1to2x16", Wave1chTo2ch, 16, 2, 4},
                        {"2to1x8", Wave2chTo1ch, 8, 2, 1}, {"2to1x16", Wave2chTo1ch, 16, 4, 2}};
  const int32_t bytes = (9 << 20) + 13;  // every output at least 4.5 MiB
  std::vector<std::uint8_t> src(bytes);
  std::mt19937 random(11);
  for (auto& byte : src) byte = static_cast<std::uint8_t>(random());
  for (const Kind& kind : kinds) {
    const std::size_t outBytes = static_cast<std::size_t>(bytes) / kind.inUnit * kind.outUnit;
    std::vector<std::uint8_t> expected(outBytes);
    const int32_t piece = 7 * kind.inUnit;  // shorter than any vector step
    for (int32_t at = 0; at + piece <= bytes; at += piece) {
      kind.convert(src.data() + at, expected.data() + at / kind.inUnit * kind.outUnit, piece, kind.bits);
    }
    const int32_t rest = bytes / piece * piece;
    kind.convert(src.data() + rest, expected.data() + rest / kind.inUnit * kind.outUnit, bytes - rest, kind.bits);
    for (std::size_t offset : {0, 1, 2, 3, 8}) {
      std::vector<std::uint8_t> dst(outBytes + 16, 0xEE);
      kind.convert(src.data(), dst.data() + offset, bytes, kind.bits);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst.begin() + offset)) << kind.name << " at " << offset;
      EXPECT_EQ(dst[offset + outBytes], 0xEE) << kind.name << " wrote past its output";
    }
  }
}

// The width stage, then the channel stage at the new width, into zero-filled buffers of their
// sizes, as the public conversions document them.
Bytes StagesInTurn(const std::uint8_t* source, std::size_t bytes, int32_t bits, int32_t channels, int32_t dstBits,
                   int32_t dstChannels) {
  Bytes current(source, source + bytes);
  if (bits != dstBits) {
    Bytes next(bits < dstBits ? 2 * current.size() : current.size() / 2, 0);
    (bits < dstBits ? Wave8BitTo16Bit : Wave16BitTo8Bit)(current.data(), next.data(),
                                                         static_cast<int32_t>(current.size()));
    current = next;
  }
  if (channels != dstChannels) {
    Bytes next(channels < dstChannels ? 2 * current.size() : current.size() / 2, 0);
    (channels < dstChannels ? Wave1chTo2ch : Wave2chTo1ch)(current.data(), next.data(),
                                                           static_cast<int32_t>(current.size()), dstBits);
    current = next;
  }
  return current;
}

// File conversion runs both stages as one kind, a vector of units at a time: for every pair of
// formats it gives the stages' bytes in turn, at every length around its vector steps (a
// partial unit at the end included), at a read block's length, past the streaming stores' 4 MiB
// of output, and at unaligned addresses; it writes nothing past its units, and the stages leave
// nothing but zeros there.
TEST(FusedConversion, GivesTheStagesInTurnForEveryPairOfFormats) {
  const struct { int32_t bits, channels; } formats[] = {{8, 1}, {8, 2}, {16, 1}, {16, 2}};
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {983040, 983043, (1 << 20) + 5});
  Bytes source((1 << 20) + 16);
  std::mt19937 random(5);
  for (auto& byte : source) byte = static_cast<std::uint8_t>(random());
  for (const auto from : formats) {
    for (const auto to : formats) {
      pcm::WithKind(from.bits, from.channels, to.bits, to.channels, [&]<class Kind, std::size_t FrameBytes>() {
        const std::string pair = std::to_string(from.channels) + "x" + std::to_string(from.bits) + " to " +
                                 std::to_string(to.channels) + "x" + std::to_string(to.bits);
        EXPECT_EQ(FrameBytes, static_cast<std::size_t>(from.bits / 8 * from.channels)) << pair;
        for (const std::size_t bytes : lengths) {
          for (const std::size_t offset : {0, 3}) {
            const Bytes expected =
                StagesInTurn(source.data() + offset, bytes, from.bits, from.channels, to.bits, to.channels);
            ASSERT_EQ(Kind::NewCount(static_cast<std::int64_t>(bytes)), static_cast<std::int64_t>(expected.size()))
                << pair << ", " << bytes << " bytes";
            const std::int64_t units = static_cast<std::int64_t>(bytes) / Kind::kIn;
            const auto made = static_cast<std::size_t>(units * Kind::kOut);
            Bytes out(expected.size() + offset + 16, 0xEE);
            pcm::Convert<Kind>(source.data() + offset, out.data() + offset, units);
            ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + made, out.begin() + offset))
                << pair << ", " << bytes << " bytes at " << offset;
            ASSERT_EQ(out[offset + made], 0xEE) << pair << " wrote past its units";
            ASSERT_TRUE(std::all_of(expected.begin() + made, expected.end(), [](std::uint8_t b) { return b == 0; }))
                << pair << ", " << bytes << " bytes: the stages reach past the kind's units";
          }
        }
      });
    }
  }
}

// Over a billion frames the running sum of 11025 -> 8000 Hz drifts low and picks more frames
// than the factor times the source size holds; conversions size their buffers by this count.
TEST(RateConversion, CountOfPickedFramesIsExactWhereTheFactorFallsShort) {
  const std::int64_t frames = 1000000000;
  const double step = 11025.0 / 8000.0;
  const auto last = static_cast<double>(frames - 1);
  std::int64_t picked = 0;
  for (double position = 0.0; position + step <= last; position += step) ++picked;
  EXPECT_EQ(frame_picking::Count(step, last), picked);
  const auto factorBytes = static_cast<std::int64_t>(8000.0 / 11025.0 * static_cast<double>(frames * 2));
  EXPECT_GT(picked * 2, factorBytes);  // 16-bit mono: 17 bytes more
}

// The same numbers are checked against the Windows DLLs: every build converts alike.
TEST(Golden, ConversionsGiveTheRecordedResults) {
  for (const golden::Case& c : golden::kCases) {
    const golden::Result result = golden::Run(c);
    EXPECT_EQ(result.bytes, c.bytes) << c.name;
    EXPECT_EQ(result.hash, c.hash) << c.name;
  }
}

}  // namespace
