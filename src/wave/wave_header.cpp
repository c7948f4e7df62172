#include "wave/wave_header.h"

#include <cstring>

namespace {

// The header's layout: each field's offset, in one place for writing and reading.
enum Offset : std::uint32_t {
  kRiffId = 0,
  kRiffSize = 4,
  kWaveId = 8,
  kFmtId = 12,
  kFmtSize = 16,
  kFormatTag = 20,
  kChannels = 22,
  kSampleRate = 24,
  kByteRate = 28,
  kBlockAlign = 32,
  kBitsPerSample = 34,
  kDataId = 36,
  kDataSize = 40,
};

// Offsets inside a "fmt " chunk's body.
constexpr std::uint32_t kBodyFormatTag = 0;
constexpr std::uint32_t kBodyChannels = 2;
constexpr std::uint32_t kBodySampleRate = 4;
constexpr std::uint32_t kBodyBitsPerSample = 14;
constexpr std::uint32_t kBodySubFormat = 24;
constexpr std::uint32_t kExtensibleBodyBytes = 40;

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM as stored: {00000001-0000-0010-8000-00aa00389b71}.
constexpr std::uint8_t kSubFormatPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

void Put16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutId(std::uint8_t* at, const char (&id)[5]) { std::memcpy(at, id, 4); }

std::uint32_t Get16(const std::uint8_t* at) { return at[0] | static_cast<std::uint32_t>(at[1]) << 8; }
bool IsId(const std::uint8_t* at, const char (&id)[5]) { return std::memcmp(at, id, 4) == 0; }

bool IsRiffWave(const std::uint8_t* header) { return IsId(header + kRiffId, "RIFF") && IsId(header + kWaveId, "WAVE"); }

bool IsCanonical(const std::uint8_t* header) {
  return IsId(header + kFmtId, "fmt ") && ReadLe32(header + kFmtSize) == 16 && IsId(header + kDataId, "data");
}

WaveReadResult WalkChunks(WaveBytes& bytes, WaveSource* source) {
  bool haveFormat = false;
  bool haveData = false;
  // Chunks follow the 12-byte RIFF descriptor; bodies are padded to an even length.
  for (std::uint64_t at = kFmtId; !(haveFormat && haveData);) {
    std::uint8_t chunk[8];
    if (!bytes.ReadAt(at, chunk, sizeof(chunk))) {
      return haveFormat ? WaveReadResult::NoDataChunk : WaveReadResult::NoFormatChunk;
    }
    const std::uint32_t size = ReadLe32(chunk + 4);
    const std::uint64_t body = at + sizeof(chunk);
    if (IsId(chunk, "fmt ") && !haveFormat) {
      std::uint8_t fmt[kExtensibleBodyBytes] = {};
      if (size < 16 || !bytes.ReadAt(body, fmt, size < sizeof(fmt) ? size : sizeof(fmt))) {
        return WaveReadResult::NoFormatChunk;
      }
      const std::uint32_t tag = Get16(fmt + kBodyFormatTag);
      const bool extensible = tag == kFormatExtensible && size >= kExtensibleBodyBytes;
      // An extensible format's sub-format begins with the tag it stands for.
      source->formatTag = extensible ? Get16(fmt + kBodySubFormat) : tag;
      const bool pcm = tag == kFormatPcm || (extensible && std::memcmp(fmt + kBodySubFormat, kSubFormatPcm, 16) == 0);
      if (!pcm) return WaveReadResult::NotPcm;
      source->format.channels = Get16(fmt + kBodyChannels);
      source->format.sampleRate = ReadLe32(fmt + kBodySampleRate);
      source->format.bitsPerSample = Get16(fmt + kBodyBitsPerSample);
      haveFormat = true;
    } else if (IsId(chunk, "data") && !haveData) {
      source->format.dataSize = size;
      source->dataOffset = body;
      haveData = true;
    }
    at = body + size + (size & 1);
  }
  source->layout = WaveLayout::Chunked;
  return WaveReadResult::Ok;
}

}  // namespace

std::uint32_t ReadLe32(const std::uint8_t* at) { return Get16(at) | Get16(at + 2) << 16; }

void WriteLe32(std::uint8_t* at, std::uint32_t value) {
  Put16(at, value & 0xFFFF);
  Put16(at + 2, value >> 16);
}

void WriteWaveHeader(std::uint8_t* header, std::uint32_t channels, std::uint32_t sampleRate,
                     std::uint32_t bitsPerSample, std::uint32_t dataSize) {
  channels &= 0xFFFF;
  bitsPerSample &= 0xFFFF;
  const std::uint32_t blockAlign = (bitsPerSample / 8 * channels) & 0xFFFF;
  PutId(header + kRiffId, "RIFF");
  WriteLe32(header + kRiffSize, dataSize + 36);
  PutId(header + kWaveId, "WAVE");
  PutId(header + kFmtId, "fmt ");
  WriteLe32(header + kFmtSize, 16);
  Put16(header + kFormatTag, kFormatPcm);
  Put16(header + kChannels, channels);
  WriteLe32(header + kSampleRate, sampleRate);
  WriteLe32(header + kByteRate, blockAlign * sampleRate);
  Put16(header + kBlockAlign, blockAlign);
  Put16(header + kBitsPerSample, bitsPerSample);
  PutId(header + kDataId, "data");
  WriteLe32(header + kDataSize, dataSize);
}

WaveReadResult ReadWaveSource(const std::uint8_t* first44, WaveBytes& more, WaveSource* source) {
  *source = WaveSource{};
  // A RIFF WAVE file in another layout has its values in its chunks; any other file is read
  // at the fixed offsets, whatever its identifiers say.
  const bool riffWave = IsRiffWave(first44);
  if (riffWave && !IsCanonical(first44)) return WalkChunks(more, source);
  source->layout = riffWave ? WaveLayout::Canonical : WaveLayout::FixedOffsets;
  // Sixteen bytes of format leave no room for an extensible sub-format: only tag 1 is PCM.
  source->formatTag = Get16(first44 + kFormatTag);
  if (source->formatTag != kFormatPcm) return WaveReadResult::NotPcm;
  source->format = {Get16(first44 + kChannels), ReadLe32(first44 + kSampleRate), Get16(first44 + kBitsPerSample),
                    ReadLe32(first44 + kDataSize)};
  return WaveReadResult::Ok;
}
