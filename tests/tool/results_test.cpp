// What the tool says of each of the library's result codes natively: corvane.h's meaning as it
// holds on Linux, in the sound server's words, with nothing of Windows left in it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "results.h"

namespace {

TEST(Results, NativelyInTheSoundServersWords) {
  std::ifstream table(CORVANE_RESULT_CODES_TSV);
  ASSERT_TRUE(table) << CORVANE_RESULT_CODES_TSV;
  const std::regex windows(R"(\b(Windows|COM|console|role|endpoints?)\b)");
  int codes = 0;
  for (std::string line; std::getline(table, line);) {
    const std::size_t tab = line.find('\t');
    const std::string exportName = line.substr(0, tab);
    const std::int32_t code = std::stoi(line.substr(tab + 1));
    const std::string text = ResultText(exportName, code);
    EXPECT_FALSE(std::regex_search(text, windows)) << exportName << " " << code << ": " << text;
    EXPECT_NE(text.find("(" + std::to_string(code) + ")"), std::string::npos) << text;
    ++codes;
  }
  EXPECT_GT(codes, 50);
}

TEST(Results, KeepWhatHoldsOnLinux) {
  const struct {
    const char* exportName;
    std::int32_t code;
    const char* text;
  } cases[] = {
      {"cvr_Open", -1, "the sources could not be listed (no sound server answered) (-1)"},
      {"cvr_Open", -9, "the source refused the stream format (-9)"},
      {"cvr_Open", -4, "the sound server has no default source (-4)"},
      {"cvr_Open", -3, "there is no active source at this index, or the index is negative (-3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultText(c.exportName, c.code), c.text);
  EXPECT_NE(ResultText("cvr_FileRec", -4).find("; also when it is not a regular file)"), std::string::npos)
      << ResultText("cvr_FileRec", -4);
}

}  // namespace
