// `pactl set-default-source` during a recording, under Wine: a recording of index 0 moves to
// the new default (whether Wine's own default endpoint or the library's watch carries it), one
// of the old source by its own index stays on it.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "capture_support.h"
#include "default_switch.h"

namespace {

capture::SwitchHost Host() {
  return {capture::ReadShared,
          [](const char* source) { return capture::RunPactl("set-default-source " + std::string(source)); },
          [](int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }};
}

TEST(DefaultSwitch, ARecordingOfTheDefaultMovesToTheNewDefaultSource) {
  ASSERT_EQ(cvr_Init(), 0);
  const std::string path = capture::RecordingPath("default-switch-follows.wav");
  EXPECT_EQ(capture::WithOneRetry([&] { return capture::RecordAcrossADefaultSwitch(Host(), 0, path, true); }), "");
}

TEST(DefaultSwitch, ARecordingOfTheSourceByItsIndexStaysOnIt) {
  ASSERT_EQ(cvr_Init(), 0);
  const int silent = capture::EndpointIndex(L"Mikrofon K\u00fcche");
  ASSERT_GE(silent, 3);
  const std::string path = capture::RecordingPath("default-switch-stays.wav");
  EXPECT_EQ(capture::RecordAcrossADefaultSwitch(Host(), silent, path, false), "");
}

}  // namespace
