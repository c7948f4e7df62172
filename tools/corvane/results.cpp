#include "results.h"

#include <corvane.h>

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

std::string ResultText(std::string_view exportName, std::int32_t code) {
  return std::string(ResultMeaning(exportName, code)) + " (" + std::to_string(code) + ")";
}
