// corvane: try the library from a command line. It calls the library through its public
// header only; `header`, `convert` and `repair` also use the library's own reader of WAV
// headers, linked in, since no export reports what a conversion reads.
#include <corvane.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "wave/wave_header.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// Room for the list of this many endpoints; systems with more are not seen in practice.
constexpr int kMaxEndpoints = 1024;

const char* DeviceListError(int32_t code) {
  switch (code) {
    case CVR_LIST_NO_ENUMERATOR:
      return "the endpoint enumerator could not be created";
    case CVR_LIST_NOT_ENUMERATED:
      return "the capture endpoints could not be enumerated";
    case CVR_LIST_NO_COUNT:
      return "the number of capture endpoints could not be read";
    default:
      return "unknown failure";
  }
}

int ListDevices() {
  if (cvr_Init() != CVR_INIT_OK) {
    std::fprintf(stderr, "corvane: COM could not be initialised on this thread\n");
    return 1;
  }
  std::vector<char> list(CVR_DEVICE_LIST_BYTES(kMaxEndpoints));
  const int32_t lines = cvr_GetDeviceList(list.data());
  if (lines < 0) {
    std::fprintf(stderr, "corvane: %s (%d)\n", DeviceListError(lines), static_cast<int>(lines));
    return 1;
  }
  // Each line ends with CR LF; its position is the device index that recording takes.
  const std::string text(list.data());
  std::size_t start = 0;
  for (int index = 0; index < lines; ++index) {
    const std::size_t end = text.find("\r\n", start);
    std::printf("%3d  %s\n", index, text.substr(start, end - start).c_str());
    start = end + 2;
  }
  return 0;
}

class FileBytes final : public WaveBytes {
 public:
  explicit FileBytes(std::ifstream& in) : in_(in) {}
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t bytes) override {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(buffer), bytes);
    return in_.gcount() == static_cast<std::streamsize>(bytes);
  }

 private:
  std::ifstream& in_;
};

const char* FormatName(std::uint32_t tag) {
  switch (tag) {
    case 3:
      return "IEEE float";
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    case 0xFFFE:
      return "extensible without a sub-format";
    default:
      return "a format other than integer PCM";
  }
}

// A source as a conversion reads it, with the 44 bytes it begins with and its size.
struct Source {
  WaveSource wave;
  std::uint8_t first44[CVR_WAVE_HEADER_BYTES];
  std::uint64_t fileBytes;
};

// What ConvertWaveFormat reads of a source, or an explanation of why it would refuse it.
std::optional<Source> ReadSource(const std::string& path, std::string* problem) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot open " + path + ": " + (errno != 0 ? std::strerror(errno) : "unknown reason");
    return std::nullopt;
  }
  Source source{};
  in.seekg(0, std::ios::end);
  source.fileBytes = static_cast<std::uint64_t>(in.tellg());
  FileBytes bytes(in);
  if (!bytes.ReadAt(0, source.first44, sizeof(source.first44))) {
    *problem = path + " is shorter than a 44-byte WAV header";
    return std::nullopt;
  }
  switch (ReadWaveSource(source.first44, bytes, &source.wave)) {
    case WaveReadResult::Ok:
      return source;
    case WaveReadResult::NoFormatChunk:
      *problem = path + " has no complete \"fmt \" chunk";
      break;
    case WaveReadResult::NoDataChunk:
      *problem = path + " has no \"data\" chunk";
      break;
    case WaveReadResult::NotPcm:
      if (source.wave.layout == WaveLayout::FixedOffsets) {
        *problem = path + " is not a WAV file: it does not begin with \"RIFF\" and \"WAVE\"";
        break;
      }
      *problem = path + " holds " + FormatName(source.wave.formatTag) + " (format tag " +
                 std::to_string(source.wave.formatTag) + "), not integer PCM";
      break;
  }
  return std::nullopt;
}

const char* LayoutName(WaveLayout layout) {
  switch (layout) {
    case WaveLayout::Canonical:
      return "canonical 44-byte header";
    case WaveLayout::FixedOffsets:
      return "not a RIFF WAVE header; read at the canonical offsets";
    case WaveLayout::Chunked:
      return "RIFF WAVE with further chunks; read from its \"fmt \" and \"data\" chunks";
  }
  return "";
}

std::uint32_t Get32(const std::uint8_t* at) {
  return at[0] | static_cast<std::uint32_t>(at[1]) << 8 | static_cast<std::uint32_t>(at[2]) << 16 |
         static_cast<std::uint32_t>(at[3]) << 24;
}

void PrintSource(const WaveSource& source, std::uint32_t riffSize) {
  const WaveFormat& f = source.format;
  std::printf("layout          %s\n", LayoutName(source.layout));
  std::printf("channels        %u\n", static_cast<unsigned>(f.channels));
  std::printf("sampleRate      %u\n", static_cast<unsigned>(f.sampleRate));
  std::printf("bitsPerSample   %u\n", static_cast<unsigned>(f.bitsPerSample));
  std::printf("dataSize        %u%s\n", static_cast<unsigned>(f.dataSize),
              f.dataSize == kDataToEndOfFile ? " (to the end of the file)" : "");
  std::printf("riffSize        %u\n", static_cast<unsigned>(riffSize));
  std::printf("data at offset  %llu\n", static_cast<unsigned long long>(source.dataOffset));
}

int ShowHeader(const std::string& path) {
  std::string problem;
  const std::optional<Source> source = ReadSource(path, &problem);
  if (!source) {
    std::fprintf(stderr, "corvane: %s\n", problem.c_str());
    return 1;
  }
  if (source->wave.layout == WaveLayout::FixedOffsets) {
    std::fprintf(stderr, "corvane: %s is not a WAV file: it does not begin with \"RIFF\" and \"WAVE\"\n", path.c_str());
    return 1;
  }
  PrintSource(source->wave, Get32(source->first44 + 4));
  return 0;
}

const char* ConvertError(int32_t code) {
  switch (code) {
    case CVR_CONVERT_NO_SOURCE:
      return "the source could not be opened";
    case CVR_CONVERT_NO_DESTINATION:
      return "the destination could not be created";
    case CVR_CONVERT_BAD_HEADER:
      return "the source's header is unreadable, or the source or the request is not 8/16-bit, 1/2-channel "
             "integer PCM at a positive rate";
    case CVR_CONVERT_NO_MEMORY:
      return "not enough memory, or the result would exceed 2 GiB";
    case CVR_CONVERT_SHORT_DATA:
      return "the source's data could not be read in full";
    case CVR_CONVERT_HEADER_WRITE:
      return "writing the destination's header failed";
    case CVR_CONVERT_DATA_WRITE:
      return "writing the destination's data failed";
    default:
      return "unknown failure";
  }
}

struct ConvertRequest {
  std::string in, out;
  std::optional<int32_t> channels, rate, bits;
};

// Which requested value, or which property of the source, no conversion supports; empty if none.
std::string Unsupported(const ConvertRequest& request, const Source& source) {
  const WaveFormat& f = source.wave.format;
  if (request.channels && *request.channels != 1 && *request.channels != 2) {
    return "--channels " + std::to_string(*request.channels) + " is not supported: 1 or 2";
  }
  if (request.rate && *request.rate <= 0) {
    return "--rate " + std::to_string(*request.rate) + " is not supported: a positive number of frames per second";
  }
  if (request.bits && *request.bits != 8 && *request.bits != 16) {
    return "--bits " + std::to_string(*request.bits) + " is not supported: 8 or 16";
  }
  if (f.channels != 1 && f.channels != 2) {
    return request.in + " has " + std::to_string(f.channels) + " channels; only 1 or 2 are supported";
  }
  if (f.bitsPerSample != 8 && f.bitsPerSample != 16) {
    return request.in + " has " + std::to_string(f.bitsPerSample) + " bits per sample; only 8 or 16 are supported";
  }
  if (f.sampleRate == 0 || f.sampleRate > 0x7FFFFFFF) {
    return request.in + " has a sample rate of " + std::to_string(f.sampleRate) + ", which is not supported";
  }
  return {};
}

// Replaces `to` with `from`, in one step where the system allows it.
bool ReplaceFile(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

int Convert(const ConvertRequest& request) {
  std::string problem;
  const std::optional<Source> source = ReadSource(request.in, &problem);
  if (!source) {
    std::fprintf(stderr, "corvane: %s\n", problem.c_str());
    return 1;
  }
  const std::string unsupported = Unsupported(request, *source);
  if (!unsupported.empty()) {
    std::fprintf(stderr, "corvane: %s\n", unsupported.c_str());
    return 1;
  }
  // What is not asked for stays as the source has it.
  const WaveFormat& current = source->wave.format;
  const int32_t channels = request.channels.value_or(static_cast<int32_t>(current.channels));
  const int32_t rate = request.rate.value_or(static_cast<int32_t>(current.sampleRate));
  const int32_t bits = request.bits.value_or(static_cast<int32_t>(current.bitsPerSample));

  // The result goes to a file beside OUT, which replaces OUT only when it is complete: a
  // failed conversion leaves an existing OUT as it was.
  const std::string partial = request.out + ".corvane-partial";
  const int32_t result = ConvertWaveFormat(request.in.c_str(), partial.c_str(), channels, rate, bits);
  if (result != CVR_CONVERT_OK) {
    std::string reason;
    if (result == CVR_CONVERT_NO_DESTINATION) {
      errno = 0;
      if (std::FILE* probe = std::fopen(partial.c_str(), "wb")) {
        std::fclose(probe);
      } else if (errno != 0) {
        reason = std::string(": ") + std::strerror(errno);
      }
    }
    std::remove(partial.c_str());
    std::fprintf(stderr, "corvane: %s%s (%d)\n", ConvertError(result), reason.c_str(), static_cast<int>(result));
    return 1;
  }
  if (!ReplaceFile(partial, request.out)) {
    std::fprintf(stderr, "corvane: the result could not replace %s; it is in %s\n", request.out.c_str(),
                 partial.c_str());
    return 1;
  }
  std::printf("%s: %d channel(s), %d Hz, %d bits\n", request.out.c_str(), static_cast<int>(channels),
              static_cast<int>(rate), static_cast<int>(bits));
  return 0;
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Rewrites the sizes of a PCM WAV whose data size does not describe what is on disk: 0 (a
// recording cut off before its header was finished), 0xFFFFFFFF (written to a pipe) or more
// than the file holds (cut short). The data are taken to run to the end of the file, and the
// new size counts their whole frames. A smaller size is left alone: chunks may follow the data.
int Repair(const std::string& path) {
  std::string problem;
  const std::optional<Source> source = ReadSource(path, &problem);
  if (!source) {
    std::fprintf(stderr, "corvane: %s\n", problem.c_str());
    return 1;
  }
  if (source->wave.layout == WaveLayout::FixedOffsets) {
    std::fprintf(stderr, "corvane: %s is not a WAV file: it does not begin with \"RIFF\" and \"WAVE\"\n", path.c_str());
    return 1;
  }
  const WaveFormat& f = source->wave.format;
  const std::uint64_t frameBytes = std::uint64_t{f.bitsPerSample} / 8 * f.channels;
  if (frameBytes == 0) {
    std::fprintf(stderr, "corvane: %s has frames of no whole byte; their number is unknown\n", path.c_str());
    return 1;
  }
  const std::uint64_t offset = source->wave.dataOffset;
  const std::uint64_t present = source->fileBytes > offset ? source->fileBytes - offset : 0;
  const std::uint64_t whole = present / frameBytes * frameBytes;
  std::printf("before:\n");
  PrintSource(source->wave, Get32(source->first44 + 4));
  if (f.dataSize != 0 && f.dataSize != kDataToEndOfFile && f.dataSize <= present) {
    std::printf("%s: the data size is within the file; nothing to repair\n", path.c_str());
    return 0;
  }
  if (whole > 0xFFFFFFFEu || offset - 8 + whole > 0xFFFFFFFFu) {
    std::fprintf(stderr, "corvane: %s holds more data than a WAV header can describe\n", path.c_str());
    return 1;
  }
  std::uint8_t size[4];
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  Put32(size, static_cast<std::uint32_t>(offset - 8 + whole));
  file.seekp(4);
  file.write(reinterpret_cast<const char*>(size), 4);
  Put32(size, static_cast<std::uint32_t>(whole));
  file.seekp(static_cast<std::streamoff>(offset - 4));
  file.write(reinterpret_cast<const char*>(size), 4);
  file.close();
  if (!file) {
    std::fprintf(stderr, "corvane: the header of %s could not be written\n", path.c_str());
    return 1;
  }
  const std::optional<Source> repaired = ReadSource(path, &problem);
  if (!repaired) {
    std::fprintf(stderr, "corvane: %s\n", problem.c_str());
    return 1;
  }
  std::printf("after:\n");
  PrintSource(repaired->wave, Get32(repaired->first44 + 4));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"corvane: audio capture and WAV utilities of the Corvane library"};
  app.require_subcommand(1);

  CLI::App* devices =
      app.add_subcommand("devices",
                         "List the capture endpoints with their device index: 0-2 are the default endpoints "
                         "of the console, communications and multimedia roles, 3 and up the active endpoints");

  ConvertRequest request;
  CLI::App* convert =
      app.add_subcommand("convert",
                         "Convert the WAV file IN into OUT: the sample width first, then the channels, then the rate "
                         "(frames are picked, not interpolated); what is not given stays as in IN. OUT is "
                         "replaced only when the conversion succeeds");
  convert->add_option("IN", request.in, "source WAV file")->required();
  convert->add_option("OUT", request.out, "destination WAV file, replaced if it exists")->required();
  convert->add_option("--channels", request.channels, "1 or 2");
  convert->add_option("--rate", request.rate, "frames per second");
  convert->add_option("--bits", request.bits, "8 or 16");

  std::string headerPath;
  CLI::App* header =
      app.add_subcommand("header", "Show the format a conversion reads from the WAV file IN, and where it found it");
  header->add_option("IN", headerPath, "WAV file")->required();

  std::string repairPath;
  CLI::App* repair = app.add_subcommand(
      "repair",
      "Rewrite the sizes in the header of the PCM WAV file FILE when its data size is 0, 0xFFFFFFFF or beyond the "
      "end of the file (a recording cut off, a WAV written to a pipe), so that they describe the whole frames "
      "up to the end of the file; shows the header before and after");
  repair->add_option("FILE", repairPath, "WAV file, rewritten in place")->required();

  CLI11_PARSE(app, argc, argv);

  if (devices->parsed()) return ListDevices();
  if (convert->parsed()) return Convert(request);
  if (header->parsed()) return ShowHeader(headerPath);
  if (repair->parsed()) return Repair(repairPath);
  return 0;
}
