// corvane's command line: the commands and their options, parsed by the tool itself so that
// every message is its own, and its help within 80 columns.
//
// Conventions of sox and arecord: short options (-D device, -d duration, -c, -r, -b, -q), "--"
// ends the options, "-" is an argument (standard input or output), and an argument starting
// with "/" is always a path, never an option.
#ifndef CORVANE_TOOL_CLI_H
#define CORVANE_TOOL_CLI_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct Option {
  const char* name;   // "--channels"
  char shortName;     // 'c', or 0
  const char* value;  // what it takes, as the help names it ("N"); nullptr for a flag
  const char* help;
  const char* alias = nullptr;  // a second long name
};

struct Command {
  const char* name;
  std::vector<const char*> required;  // the arguments' names, in order; all required
  std::vector<const char*> optional;  // further arguments that may be left out
  const char* summary;                // one line of the command list
  const char* description;            // the rest of its help
  std::vector<Option> options;
};

// A command line taken apart. Values and flags by the option's long name.
struct Parsed {
  const Command* command = nullptr;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> values;
  bool quiet = false;

  const std::string* Value(const char* option) const;
  bool Flag(const char* option) const { return values.count(option) != 0; }
};

// What was wrong with a command line, found while parsing or while reading a value; shown
// with the usage line of `command` (nullptr: the tool's), exit status 2.
struct UsageError {
  const Command* command;
  std::string message;
};

// What the command line asks for: a command to run, or text to print (help, the version).
struct Outcome {
  std::optional<Parsed> run;
  std::string print;
};

// Throws UsageError.
Outcome Parse(const std::vector<Command>& commands, const std::vector<std::string>& arguments,
              const std::string& version);

std::string Usage(const Command* command);
// "IN OUT", "[COMMAND]": the arguments as the usage line shows them.
std::string Arguments(const Command& command);
std::string Help(const std::vector<Command>& commands, const Command* command);

// Values, read strictly; each throws UsageError naming the option and what it takes.
std::int32_t PositiveInteger(const Parsed& parsed, const char* option, const char* takes);
// A duration: seconds ("90", "2.5"), units ("1m30s", "1h", "45s") or "mm:ss" / "h:mm:ss".
double Duration(const Parsed& parsed, const char* option);

// The duration in seconds, or nullopt when the text is none.
std::optional<double> ParseDuration(const std::string& text);

}  // namespace cli

#endif
