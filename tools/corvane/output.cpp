#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "host.h"
#include "text.h"

namespace {

bool quiet = false;

void WriteFormatted(std::FILE* stream, const char* format, std::va_list arguments) {
  std::va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  if (length > 0) {
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    host::Write(stream, std::string(text.data(), static_cast<std::size_t>(length)));
  }
  va_end(again);
}

}  // namespace

void Print(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  WriteFormatted(stdout, format, arguments);
  va_end(arguments);
}

void PrintError(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  WriteFormatted(stderr, format, arguments);
  va_end(arguments);
}

void SetQuiet(bool value) { quiet = value; }
bool Quiet() { return quiet; }

std::size_t ErrorColumns() {
  const std::size_t terminal = host::TerminalColumns(stderr);
  return terminal != 0 && terminal < text::kColumns ? terminal : text::kColumns;
}

void Status(const std::string& message) {
  if (!quiet) host::Write(stderr, text::Wrap(message, ErrorColumns()));
}

int Fail(const std::string& message) {
  host::Write(stderr, text::Wrap("corvane: " + message, ErrorColumns()));
  return kFailed;
}
