// The DLL as loaded: its export table holds exactly the names of corvane.def (as the build
// lists them, one a line).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "wine_test.h"

namespace {

std::vector<std::string> DefNames() { return ReadLines(CORVANE_EXPORTS_FILE); }

TEST(Exports, AreExactlyTheDefNamesUndecorated) {
  HMODULE dll = LoadLibraryA("Corvane.dll");
  ASSERT_NE(dll, nullptr);
  const auto* base = reinterpret_cast<const BYTE*>(dll);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* table = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const auto* nameOffsets = reinterpret_cast<const DWORD*>(base + table->AddressOfNames);

  std::vector<std::string> exported;
  for (DWORD i = 0; i < table->NumberOfNames; ++i) {
    exported.emplace_back(reinterpret_cast<const char*>(base + nameOffsets[i]));
    EXPECT_NE(GetProcAddress(dll, exported.back().c_str()), nullptr) << exported.back();
  }
  EXPECT_EQ(table->NumberOfFunctions, table->NumberOfNames) << "exports without a name";

  std::vector<std::string> expected = DefNames();
  ASSERT_FALSE(expected.empty());
  std::sort(exported.begin(), exported.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exported, expected);
  FreeLibrary(dll);
}

}  // namespace
