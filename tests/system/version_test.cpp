// The version resource of both shipped binaries, read back as Explorer's properties page does.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

struct Binary {
  const char* file;
  const char* description;
  DWORD fileType;
};

std::string StringValue(const std::vector<char>& block, const char* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueA(block.data(), path.c_str(), &value, &length) || length == 0) return "(missing)";
  return static_cast<const char*>(value);
}

class VersionInfo : public testing::TestWithParam<Binary> {};

TEST_P(VersionInfo, CarriesTheProjectVersionAndNames) {
  const Binary& binary = GetParam();
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  ASSERT_GT(length, 0u);
  std::string file(path, length);
  file = file.substr(0, file.find_last_of('\\') + 1) + binary.file;

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &ignored);
  ASSERT_GT(size, 0u) << file << ": no version resource, error " << GetLastError();
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedLength));
  ASSERT_EQ(fixedLength, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD versionMs = MAKELONG(CORVANE_VERSION_MINOR, CORVANE_VERSION_MAJOR);
  const DWORD versionLs = MAKELONG(0, CORVANE_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, versionMs);
  EXPECT_EQ(fixed->dwFileVersionLS, versionLs);
  EXPECT_EQ(fixed->dwProductVersionMS, versionMs);
  EXPECT_EQ(fixed->dwProductVersionLS, versionLs);
  EXPECT_EQ(fixed->dwFileType, binary.fileType);

  EXPECT_EQ(StringValue(block, "FileVersion"), CORVANE_VERSION);
  EXPECT_EQ(StringValue(block, "ProductVersion"), CORVANE_VERSION);
  EXPECT_EQ(StringValue(block, "ProductName"), "Corvane");
  EXPECT_EQ(StringValue(block, "FileDescription"), binary.description);
  EXPECT_EQ(StringValue(block, "OriginalFilename"), binary.file);
}

INSTANTIATE_TEST_SUITE_P(Shipped, VersionInfo,
                         testing::Values(Binary{"Corvane.dll", "Corvane audio capture library", VFT_DLL},
                                         Binary{"corvane.exe", "Corvane command-line host", VFT_APP}),
                         [](const testing::TestParamInfo<Binary>& info) {
                           return info.param.fileType == VFT_DLL ? std::string("Dll") : std::string("Exe");
                         });

}  // namespace
