// `pactl set-default-source` during a recording, on the fixture's server: a recording of index
// 0 moves to the new default, one of the old source by its own index stays on it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "default_switch.h"
#include "native_support.h"

namespace {

capture::SwitchHost Host() {
  return {
      native::ReadFile,
      [](const char* source) { return std::system(("pactl set-default-source " + std::string(source)).c_str()) == 0; },
      [](int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }};
}

TEST(DefaultSwitch, ARecordingOfTheDefaultMovesToTheNewDefaultSource) {
  ASSERT_EQ(cvr_Init(), 0);
  EXPECT_EQ(capture::RecordAcrossADefaultSwitch(Host(), 0, native::RecordingPath("default-switch-follows.wav"), true),
            "");
}

TEST(DefaultSwitch, ARecordingOfTheSourceByItsIndexStaysOnIt) {
  ASSERT_EQ(cvr_Init(), 0);
  const int silent = native::DeviceIndex("Mikrofon Küche");
  ASSERT_GE(silent, 3);
  EXPECT_EQ(
      capture::RecordAcrossADefaultSwitch(Host(), silent, native::RecordingPath("default-switch-stays.wav"), false),
      "");
}

}  // namespace
