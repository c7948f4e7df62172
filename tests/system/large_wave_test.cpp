// Conversions of sources far larger than a 32-bit process could hold at once, through the DLL:
// the 2 GiB of a 32-bit process are shared with the host, yet every size the format's signed
// 32-bit byte counts allow must convert. The sources are sparse: zeros, with patterned regions
// scattered through them and at their end, where the result is checked against a reference
// of the conversions' arithmetic.
#include <corvane.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kRegionBytes = 256 << 10;

// A byte of a patterned region, from its offset in the data.
std::uint8_t Pattern(std::int64_t offset) {
  std::uint32_t x = static_cast<std::uint32_t>(offset) * 2654435761u;
  x ^= x >> 15;
  return static_cast<std::uint8_t>(x ^ static_cast<std::uint32_t>(offset >> 32));
}

// Where the patterned regions of `dataBytes` begin: at uneven offsets through the data, and at
// its end. Each is a multiple of 4, a whole frame of any format.
std::vector<std::int64_t> Regions(std::int64_t dataBytes) {
  std::vector<std::int64_t> starts;
  for (std::int64_t at = 0; at + kRegionBytes < dataBytes; at += 97 * 1048576 + 4 * 12345) starts.push_back(at);
  starts.push_back(dataBytes - kRegionBytes);
  return starts;
}

// The source byte at a data offset.
std::uint8_t SourceByte(const std::vector<std::int64_t>& regions, std::int64_t offset) {
  for (std::int64_t start : regions) {
    if (offset >= start && offset < start + kRegionBytes) return Pattern(offset);
  }
  return 0;
}

class File {
 public:
  File(const std::string& path, DWORD access, DWORD disposition)
      : handle_(
            CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  File(const File&) = delete;
  ~File() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool WriteAt(std::int64_t offset, const Bytes& bytes) {
    DWORD done = 0;
    return Seek(offset) && WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
           done == bytes.size();
  }
  Bytes ReadAt(std::int64_t offset, std::int64_t count) {
    Bytes bytes(static_cast<std::size_t>(count));
    DWORD done = 0;
    if (!Seek(offset) || !ReadFile(handle_, bytes.data(), static_cast<DWORD>(count), &done, nullptr)) done = 0;
    bytes.resize(done);
    return bytes;
  }
  bool SetSize(std::int64_t size) { return Seek(size) && SetEndOfFile(handle_); }
  std::int64_t Size() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(handle_, &size) ? size.QuadPart : -1;
  }

 private:
  bool Seek(std::int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN);
  }
  HANDLE handle_;
};

// A directory with room for the sources and the results: memory-backed where there is one.
std::string WorkDirectory(std::uint64_t needed) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  for (const std::string& directory : {std::string("Z:\\dev\\shm\\"), std::string(temp)}) {
    ULARGE_INTEGER free{};
    if (GetDiskFreeSpaceExA(directory.c_str(), &free, nullptr, nullptr) && free.QuadPart >= needed) return directory;
  }
  return {};
}

// A name no other run has (empty if none could be made): a memory-backed directory is shared by
// every run on the machine, and Wine numbers processes in each prefix, so the test programs of
// two prefixes can have one process id.
std::string UniqueName() {
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return {};
  char text[40];
  std::snprintf(text, sizeof(text), "%08lx%04x%04x", static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3);
  std::string name = std::string("corvane-large-") + text;
  for (const unsigned char byte : guid.Data4) {
    std::snprintf(text, sizeof(text), "%02x", byte);
    name += text;
  }
  return name;
}

// Deletes a file when the scope ends, whatever an assertion did.
struct Removed {
  std::string path;
  ~Removed() { DeleteFileA(path.c_str()); }
};

struct LargeCase {
  const char* name;
  std::int32_t channels, rate, bits;
  std::int64_t dataBytes;
  std::int32_t dstChannels, dstRate, dstBits;
  std::int64_t outBytes;
  // The output bytes of output frame `frame`, from the source's bytes.
  Bytes (*expected)(const std::vector<std::int64_t>& regions, std::int64_t frame);
  // The output frames whose source frames lie in a region that starts at `start`.
  std::int64_t (*firstFrame)(std::int64_t start);
  std::int64_t outFrameBytes;
  // Written as to a pipe: sizes of 0xFFFFFFFF, and a part of a frame after the data.
  bool streamed = false;
};

// 16-bit stereo at 44100 Hz to 8-bit mono at 22050 Hz: the step is exactly 2, so output frame
// j is source frame 2j, each sample's high byte with its top bit inverted, the two averaged.
Bytes StereoToMonoHalfRate(const std::vector<std::int64_t>& regions, std::int64_t frame) {
  const std::int64_t at = 2 * frame * 4;
  const int left = SourceByte(regions, at + 1) ^ 0x80, right = SourceByte(regions, at + 3) ^ 0x80;
  return {static_cast<std::uint8_t>((left + right) >> 1)};
}

// 8-bit to 16-bit mono, same rate: (u - 128) * 256, little-endian.
Bytes EightToSixteen(const std::vector<std::int64_t>& regions, std::int64_t frame) {
  return {0, static_cast<std::uint8_t>(SourceByte(regions, frame) ^ 0x80)};
}

const LargeCase kCases[] = {
    // 1.5 GiB: 402653184 frames, of which the positions 2, 4, ... up to the last pick 201326591.
    {"Stereo16At44100ToMono8At22050", 2, 44100, 16, 1536ll << 20, 1, 22050, 8, ((1536ll << 20) / 4 - 1) / 2,
     StereoToMonoHalfRate, [](std::int64_t start) { return (start / 4 + 1) / 2; }, 1},
    // 900 MiB to 1800 MiB, within 2^31 - 1.
    {"Mono8ToMono16", 1, 44100, 8, 900ll << 20, 1, 44100, 16, 1800ll << 20, EightToSixteen,
     [](std::int64_t start) { return start; }, 2},
    // The first case streamed: its whole frames are the data.
    {"Stereo16At44100ToMono8At22050Streamed", 2, 44100, 16, 1536ll << 20, 1, 22050, 8, ((1536ll << 20) / 4 - 1) / 2,
     StereoToMonoHalfRate, [](std::int64_t start) { return (start / 4 + 1) / 2; }, 1, true},
};

TEST(LargeWave, ConvertsSourcesOfMostOfTheAddressSpace) {
  const std::string directory = WorkDirectory(std::uint64_t{5} << 30);
  ASSERT_FALSE(directory.empty()) << "no directory with 5 GiB free";
  for (const LargeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string unique = UniqueName();
    ASSERT_FALSE(unique.empty()) << "no GUID for the files' names";
    const std::string name = directory + unique;
    const std::string source = name + "-in.wav", target = name + "-out.wav";
    const Removed removeSource{source}, removeTarget{target};
    const std::vector<std::int64_t> regions = Regions(c.dataBytes);
    {
      File in(source, GENERIC_WRITE, CREATE_ALWAYS);
      ASSERT_TRUE(in.Open());
      Bytes header(CVR_WAVE_HEADER_BYTES);
      cvr_CreateWaveHeader(header.data(), c.channels, static_cast<std::uint32_t>(c.rate), c.bits,
                           c.streamed ? 0xFFFFFFFFu : static_cast<std::uint32_t>(c.dataBytes));
      if (c.streamed) std::fill(header.begin() + 4, header.begin() + 8, 0xFF);
      ASSERT_TRUE(in.WriteAt(0, header));
      // Sparse where the file system allows.
      ASSERT_TRUE(in.SetSize(CVR_WAVE_HEADER_BYTES + c.dataBytes + (c.streamed ? 3 : 0)));
      for (std::int64_t start : regions) {
        Bytes region(kRegionBytes);
        for (std::int64_t i = 0; i < kRegionBytes; ++i) region[static_cast<std::size_t>(i)] = Pattern(start + i);
        ASSERT_TRUE(in.WriteAt(CVR_WAVE_HEADER_BYTES + start, region));
      }
    }

    const DWORD started = GetTickCount();
    const std::int32_t result = ConvertWaveFormat(source.c_str(), target.c_str(), c.dstChannels, c.dstRate, c.dstBits);
    const DWORD elapsed = GetTickCount() - started;
    DeleteFileA(source.c_str());  // before reading the result: the two need not share the room
    ASSERT_EQ(result, CVR_CONVERT_OK);
    std::printf("%s: %lld to %lld bytes in %lu ms\n", c.name, static_cast<long long>(c.dataBytes),
                static_cast<long long>(c.outBytes), static_cast<unsigned long>(elapsed));

    {
      File out(target, GENERIC_READ, OPEN_EXISTING);
      ASSERT_TRUE(out.Open());
      EXPECT_EQ(out.Size(), CVR_WAVE_HEADER_BYTES + c.outBytes);
      Bytes header(CVR_WAVE_HEADER_BYTES);
      cvr_CreateWaveHeader(header.data(), c.dstChannels, static_cast<std::uint32_t>(c.dstRate), c.dstBits,
                           static_cast<std::uint32_t>(c.outBytes));
      EXPECT_EQ(out.ReadAt(0, CVR_WAVE_HEADER_BYTES), header);

      // Every output frame drawn from a patterned region, and frames between them.
      const std::int64_t outFrames = c.outBytes / c.outFrameBytes;
      std::vector<std::int64_t> firsts;
      for (std::int64_t start : regions) firsts.push_back(c.firstFrame(start));
      firsts.push_back(outFrames - 4096);
      firsts.push_back(outFrames / 3);
      for (std::int64_t first : firsts) {
        const std::int64_t count = std::min<std::int64_t>(kRegionBytes / 8, outFrames - first);
        const Bytes got = out.ReadAt(CVR_WAVE_HEADER_BYTES + first * c.outFrameBytes, count * c.outFrameBytes);
        ASSERT_EQ(static_cast<std::int64_t>(got.size()), count * c.outFrameBytes);
        Bytes expected;
        for (std::int64_t frame = first; frame < first + count; ++frame) {
          const Bytes bytes = c.expected(regions, frame);
          expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(got, expected) << "output frames from " << first;
      }
    }
  }
}

}  // namespace
