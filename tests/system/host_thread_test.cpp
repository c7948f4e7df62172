// The host's thread as hosts have it: already in a single-threaded apartment (a WinForms or
// WPF main thread), and with a C runtime locale of its own.
#include <corvane.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture_support.h"

namespace {

std::string ScratchPath(const char* name) {
  char directory[MAX_PATH];
  GetTempPathA(MAX_PATH, directory);
  return std::string(directory) + name;
}

TEST(HostThread, SingleThreadedApartmentListsOpensAndRecordsBothWays) {
  std::thread host([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(cvr_Init(), CVR_INIT_COM_FAILED);

    std::vector<char> list(CVR_DEVICE_LIST_MAX_BYTES);
    EXPECT_GT(cvr_GetDeviceList(list.data()), 3);
    EXPECT_NE(std::string(list.data()).find("Monitor of Tone\r\n"), std::string::npos);

    const int tone = capture::ToneIndex();
    ASSERT_GE(tone, 3);
    const capture::Format format{2, 44100, 16};
    const std::string path = ScratchPath("corvane-sta.wav");
    EXPECT_EQ(capture::WithOneRetry([&] {
                const std::string recorded = capture::RecordToneToFile(tone, format, path);
                return recorded.empty() ? capture::WaveFault(capture::ReadShared(path), format) : recorded;
              }),
              "");

    capture::MemoryRecording recording;
    EXPECT_EQ(capture::WithOneRetry([&] {
                recording = {};
                const std::string recorded = capture::RecordToneToMemory(tone, format, &recording);
                if (!recorded.empty()) return recorded;
                return capture::ToneFault(capture::FirstChannel(recording.data.data(), recording.data.size(), format),
                                          format.rate);
              }),
              "");
    EXPECT_GT(recording.notifications, 0);
    CoUninitialize();
  });
  host.join();
}

// The DLL shares msvcrt.dll, and so its locale, with the host.
TEST(HostThread, InitLeavesTheRuntimeLocaleAlone) {
  const char* set = std::setlocale(LC_ALL, "German");
  ASSERT_NE(set, nullptr) << "msvcrt knows no German locale";
  const std::string before = set;
  char number[32];
  _snprintf(number, sizeof(number), "%.2f", 3.14159);
  ASSERT_STREQ(number, "3,14") << "the German locale is not in force";

  EXPECT_EQ(cvr_Init(), 0);

  EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), before);
  _snprintf(number, sizeof(number), "%.2f", 3.14159);
  EXPECT_STREQ(number, "3,14");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
