// corvane: try the library from a command line. It calls the library through its public
// header only; `header` also uses the library's own reader of WAV headers, linked in, since no
// export reports what a conversion reads.
#include <corvane.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "wave/wave_header.h"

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

// What ConvertWaveFormat reads of a source, or an explanation of why it would refuse it.
std::optional<WaveSource> ReadSource(const std::string& path, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot open " + path;
    return std::nullopt;
  }
  std::uint8_t first44[CVR_WAVE_HEADER_BYTES];
  FileBytes bytes(in);
  if (!bytes.ReadAt(0, first44, sizeof(first44))) {
    *problem = path + " is shorter than a 44-byte WAV header";
    return std::nullopt;
  }
  WaveSource source;
  switch (ReadWaveSource(first44, bytes, &source)) {
    case WaveReadResult::Ok:
      return source;
    case WaveReadResult::MissingChunk:
      *problem = path + " has no complete \"fmt \" and \"data\" chunks";
      break;
    case WaveReadResult::NotPcm:
      *problem = path + " does not hold integer PCM";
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

int ShowHeader(const std::string& path) {
  std::string problem;
  const std::optional<WaveSource> source = ReadSource(path, &problem);
  if (!source) {
    std::fprintf(stderr, "corvane: %s\n", problem.c_str());
    return 1;
  }
  const WaveFormat& f = source->format;
  std::printf("layout          %s\n", LayoutName(source->layout));
  std::printf("channels        %u\n", static_cast<unsigned>(f.channels));
  std::printf("sampleRate      %u\n", static_cast<unsigned>(f.sampleRate));
  std::printf("bitsPerSample   %u\n", static_cast<unsigned>(f.bitsPerSample));
  std::printf("dataSize        %u\n", static_cast<unsigned>(f.dataSize));
  std::printf("data at offset  %llu\n", static_cast<unsigned long long>(source->dataOffset));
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

int Convert(const ConvertRequest& request) {
  // What is not asked for stays as the source has it.
  // An unreadable source is left for the conversion to report.
  std::string problem;
  const std::optional<WaveSource> source = ReadSource(request.in, &problem);
  const WaveFormat current = source ? source->format : WaveFormat{};
  const int32_t channels = request.channels.value_or(static_cast<int32_t>(current.channels));
  const int32_t rate = request.rate.value_or(static_cast<int32_t>(current.sampleRate));
  const int32_t bits = request.bits.value_or(static_cast<int32_t>(current.bitsPerSample));

  const int32_t result = ConvertWaveFormat(request.in.c_str(), request.out.c_str(), channels, rate, bits);
  if (result != CVR_CONVERT_OK) {
    std::fprintf(stderr, "corvane: %s (%d)\n", ConvertError(result), static_cast<int>(result));
    return 1;
  }
  std::printf("%s: %d channel(s), %d Hz, %d bits\n", request.out.c_str(), static_cast<int>(channels),
              static_cast<int>(rate), static_cast<int>(bits));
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
                         "(frames are picked, not interpolated); what is not given stays as in IN");
  convert->add_option("IN", request.in, "source WAV file")->required();
  convert->add_option("OUT", request.out, "destination WAV file, replaced if it exists")->required();
  convert->add_option("--channels", request.channels, "1 or 2");
  convert->add_option("--rate", request.rate, "frames per second");
  convert->add_option("--bits", request.bits, "8 or 16");

  std::string headerPath;
  CLI::App* header =
      app.add_subcommand("header", "Show the format a conversion reads from the WAV file IN, and where it found it");
  header->add_option("IN", headerPath, "WAV file")->required();

  CLI11_PARSE(app, argc, argv);

  if (devices->parsed()) return ListDevices();
  if (convert->parsed()) return Convert(request);
  if (header->parsed()) return ShowHeader(headerPath);
  return 0;
}
