// The library frame on Windows: cvr_Init and the thread's COM apartment.
#include <corvane.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <thread>

namespace {

TEST(Frame, InitTwiceOnOneThreadReturnsZero) {
  std::thread([] {
    EXPECT_EQ(cvr_Init(), 0);
    EXPECT_EQ(cvr_Init(), 0);
    CoUninitialize();
    CoUninitialize();
  }).join();
}

TEST(Frame, InitOnASingleThreadedApartmentFails) {
  std::thread([] {
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    EXPECT_EQ(cvr_Init(), -1);
    CoUninitialize();
  }).join();
}

}  // namespace
