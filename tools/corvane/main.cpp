// corvane: try the library from a command line. It calls the library through its public
// header only; `header` also uses the library's own reader of WAV headers, linked in, since no
// export reports what a conversion reads.
#include <corvane.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devices.h"
#include "host.h"
#include "output.h"
#include "record.h"
#include "wave/wave_header.h"

namespace {

int ShowDevices() {
  if (cvr_Init() != CVR_INIT_OK) return Fail("COM could not be initialised on this thread");
  std::string problem;
  const std::optional<std::vector<Device>> devices = ListDevices(&problem);
  if (!devices) return Fail(problem);
  for (const Device& device : *devices) Print("%3d  %s\n", static_cast<int>(device.index), device.name.c_str());
  return kSucceeded;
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
  std::ifstream in(host::FilePath(path), std::ios::binary);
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
  if (!source) return Fail(problem);
  const WaveFormat& f = source->format;
  Print("layout          %s\n", LayoutName(source->layout));
  Print("channels        %u\n", static_cast<unsigned>(f.channels));
  Print("sampleRate      %u\n", static_cast<unsigned>(f.sampleRate));
  Print("bitsPerSample   %u\n", static_cast<unsigned>(f.bitsPerSample));
  Print("dataSize        %u\n", static_cast<unsigned>(f.dataSize));
  Print("data at offset  %llu\n", static_cast<unsigned long long>(source->dataOffset));
  return kSucceeded;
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

  const std::optional<host::LibraryPath> in = host::ForLibrary(request.in, host::PathUse::Read, &problem);
  if (!in) return Fail(problem);
  const std::optional<host::LibraryPath> out = host::ForLibrary(request.out, host::PathUse::Write, &problem);
  if (!out) return Fail(problem);
  const int32_t result = ConvertWaveFormat(in->path.c_str(), out->path.c_str(), channels, rate, bits);
  if (result != CVR_CONVERT_OK) {
    // After -1 and -2 the library made no destination; neither does the tool then.
    if (out->created && (result == CVR_CONVERT_NO_SOURCE || result == CVR_CONVERT_NO_DESTINATION)) {
      std::error_code ignored;
      std::filesystem::remove(host::FilePath(request.out), ignored);
    }
    return Fail(std::string(ConvertError(result)) + " (" + std::to_string(result) + ")");
  }
  Print("%s: %d channel(s), %d Hz, %d bits\n", request.out.c_str(), static_cast<int>(channels), static_cast<int>(rate),
        static_cast<int>(bits));
  return kSucceeded;
}

constexpr const char* kDeviceHelp =
    "device index (see `corvane devices`; default 0) or a case-insensitive part of its name";

// Words of `text` in lines of at most `width` characters; line breaks in it stay.
std::string Wrap(const std::string& text, std::size_t width) {
  if (text.empty()) return text;
  std::string wrapped;
  std::istringstream paragraphs(text);
  for (std::string paragraph; std::getline(paragraphs, paragraph);) {
    std::istringstream words(paragraph);
    std::string line;
    for (std::string word; words >> word;) {
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        wrapped += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    wrapped += line + "\n";
  }
  if (text.back() != '\n') wrapped.pop_back();
  return wrapped;
}

// Help within 80 columns. CLI11 prints each description on one line; it indents the lines
// after a line break, so the descriptions are wrapped to the columns beside the names.
class HelpFormatter final : public CLI::Formatter {
 public:
  static constexpr std::size_t kColumns = 80;

  HelpFormatter() {
    column_width(26);
    label("SUBCOMMAND", "COMMAND");
  }

  std::string make_description(const CLI::App* app) const override {
    return Wrap(CLI::Formatter::make_description(app), kColumns);
  }
  std::string make_subcommand(const CLI::App* command) const override {
    std::stringstream out;
    CLI::detail::format_help(out, command->get_display_name(), Wrap(command->get_description(), DescriptionColumns()),
                             get_column_width());
    return out.str();
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrap(CLI::Formatter::make_option_desc(option), DescriptionColumns());
  }

 private:
  std::size_t DescriptionColumns() const { return kColumns - get_column_width(); }
};

// The one place that turns a command line CLI11 refused into output and an exit status: help
// and the version go to stdout with 0; a usage error names what was wrong, shows the usage line
// of the command it was found in, and gives 2.
int ParseResult(const CLI::App& app, const HelpFormatter& formatter, const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::CallForVersion*>(&error) != nullptr) {
    Print("%s\n", error.what());
    return kSucceeded;
  }
  if (dynamic_cast<const CLI::Success*>(&error) != nullptr) {
    Print("%s", app.help().c_str());
    return kSucceeded;
  }
  const CLI::App* command = &app;
  std::string name = app.get_name();
  for (std::vector<CLI::App*> chosen; !(chosen = command->get_subcommands()).empty();) {
    command = chosen.front();
    name += " " + command->get_name();
  }
  std::string what = error.what();
  if (command == &app && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    // CLI11 says that a command is missing even when an unknown one was given.
    const std::vector<std::string> unknown = app.remaining();
    if (unknown.empty()) {
      what = "a command is required";
    } else {
      what = "unknown " + std::string(unknown.front().rfind('-', 0) == 0 ? "option" : "command") + " \"" +
             unknown.front() + "\"";
    }
  }
  PrintError("%s: %s\n%sRun `%s --help` for more.\n", name.c_str(), what.c_str(),
             formatter.make_usage(command, name).c_str(), name.c_str());
  return kUsageError;
}

int Run(const std::vector<std::string>& arguments) {
  auto formatter = std::make_shared<HelpFormatter>();
  CLI::App app{"corvane: audio capture and WAV utilities of the Corvane library", "corvane"};
  app.formatter(formatter);  // before the commands, which take their parent's
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("corvane ") + CORVANE_VERSION, "Print the version and exit");

  CLI::App* devices =
      app.add_subcommand("devices",
                         "List the capture endpoints with their device index: 0-2 are the default endpoints "
                         "of the console, communications and multimedia roles, 3 and up the active endpoints");

  std::string formatDevice = "0";
  CLI::App* format = app.add_subcommand("format", "Show the format in which an endpoint mixes in shared mode");
  format->add_option("--device", formatDevice, kDeviceHelp);

  RecordRequest recording;
  CLI::App* record = app.add_subcommand(
      "record",
      "Record OUT.wav from a capture endpoint: a level meter on a terminal, a progress line a second otherwise; "
      "Ctrl+C stops and leaves a complete file");
  record->add_option("OUT", recording.path, "WAV file, replaced if it exists")->required();
  record->add_option("--device", recording.device, kDeviceHelp);
  record->add_option("--seconds", recording.seconds, "seconds of audio to record (default: until Ctrl+C)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            double seconds = 0;
            return CLI::detail::lexical_cast(text, seconds) && seconds > 0 && seconds < 1e9
                       ? std::string()
                       : std::string("must be a number of seconds above 0");
          },
          "SECONDS"));
  record->add_option("--channels", recording.channels, "channels (default 2)");
  record->add_option("--rate", recording.rate, "frames per second (default 44100)");
  record->add_option("--bits", recording.bits, "bits per sample (default 16)");
  record->add_flag("--memory", recording.memory,
                   "record through the memory exports and a window's messages; the tool writes the file");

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

  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) command->group("Commands");

  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& error) {
    return ParseResult(app, *formatter, error);
  }

  if (devices->parsed()) return ShowDevices();
  if (format->parsed()) return ShowFormat(formatDevice);
  if (record->parsed()) return Record(recording);
  if (convert->parsed()) return Convert(request);
  if (header->parsed()) return ShowHeader(headerPath);
  return kSucceeded;
}

}  // namespace

// On Windows the arguments come as UTF-16, whatever the code pages: any path or name arrives.
#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return Run(host::Utf8Arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return Run(std::vector<std::string>(argv, argv + argc)); }
#endif
