#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "host.h"

namespace {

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

int Fail(const std::string& message) {
  PrintError("corvane: %s\n", message.c_str());
  return kFailed;
}
