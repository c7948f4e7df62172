#include "results.h"

#include <corvane.h>

#include <regex>

namespace {

struct Result {
  std::string_view exportName;
  std::int32_t code;
  const char* meaning;
};

// The generator read each number from corvane.h's text; the compiler checks it against the
// define itself, and that the export is declared there.
#define CVR_RESULT(exportName, code, name, meaning) \
  static_assert((name) == (code), #name);           \
  static_assert(sizeof(&exportName) != 0);
#include "corvane_result_codes.inc"
#undef CVR_RESULT

constexpr Result kResults[] = {
#define CVR_RESULT(exportName, code, name, meaning) {#exportName, name, meaning},
#include "corvane_result_codes.inc"
#undef CVR_RESULT
};

}  // namespace

const char* ResultMeaning(std::string_view exportName, std::int32_t code) {
  for (const Result& result : kResults) {
    if (result.exportName == exportName && result.code == code) return result.meaning;
  }
  return "unknown failure";
}

std::string ForThisSystem(const std::string& meaning) {
  // corvane.h says what each system means: "(on Windows: A; on Linux: B)", ", or (on Windows)
  // A" and "; on Linux also B". The tool tells of its own system only, and natively in the
  // sound server's words: sources, not endpoints.
#if defined(_WIN32)
  const std::pair<const char*, const char*> rules[] = {
      {R"(\(on Windows: ([^;()]*); on Linux: [^()]*\))", "($1)"},
      {R"(, or \(on Windows\) )", ", or "},
      {R"(; on Linux also [^()]*)", ""},
  };
#else
  const std::pair<const char*, const char*> rules[] = {
      {R"(\(on Windows: [^;()]*; on Linux: ([^()]*)\))", "($1)"},
      {R"(, or \(on Windows\) [^;()]*)", ""},
      {R"(; on Linux (also [^()]*))", "; $1"},
      {R"(\bthe endpoint enumerator could not be created\b)", "the sources could not be listed"},
      {R"(\bthe system has no default capture endpoint for this role\b)", "the sound server has no default source"},
      // Never natively, where no thread needs preparing; said in this system's words all the same.
      {R"(^COM refused the multithreaded apartment.*)", "the thread could not be prepared"},
      {R"(\b(capture )?endpoints\b)", "sources"},
      {R"(\b(capture )?endpoint\b)", "source"},
  };
#endif
  std::string text = meaning;
  for (const auto& [pattern, replacement] : rules) text = std::regex_replace(text, std::regex(pattern), replacement);
  return text;
}

std::string ResultText(std::string_view exportName, std::int32_t code) {
  return ForThisSystem(ResultMeaning(exportName, code)) + " (" + std::to_string(code) + ")";
}
