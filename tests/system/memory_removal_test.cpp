// A source unloaded during a memory recording (run through the fixture's with-source): the data
// end without an error and the stop works. Windows invalidates the stream (the library then
// gives no packet); under Wine the source's data just stop. The host sees the same either way.
#include <corvane.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "capture_support.h"

namespace {

using capture::Bytes;
using capture::Format;

// Every packet pending, into *data; the fetches that did not give 0 are counted in *failed.
void FetchPending(Bytes& buffer, Bytes* data, int* failed) {
  for (int fetched = 0; fetched < 256; ++fetched) {
    if (cvr_GetMemData(buffer.data()) != 0) ++*failed;
    const int bytes = cvr_GetMemDataSize();
    if (bytes > 0) data->insert(data->end(), buffer.begin(), buffer.begin() + bytes);
    cvr_MemComplete();
    if (bytes <= 0) return;
  }
}

TEST(MemoryDeviceRemoval, TheDataEndWithoutAnErrorAndTheStopWorks) {
  ASSERT_EQ(cvr_Init(), 0);
  const char* module = std::getenv("REMOVABLE_MODULE");
  ASSERT_NE(module, nullptr) << "run through audio-fixture with-source";
  const int removable = capture::EndpointIndex(L"Removable Mic");
  ASSERT_GE(removable, 3);
  const Format format{2, 44100, 16};
  ASSERT_EQ(cvr_Open(removable, format.channels, format.rate, format.bits, 0), 0);
  cvr_SetWindowCallBack(nullptr, 0);
  ASSERT_EQ(cvr_MemRec(), 0);
  Bytes buffer(static_cast<std::size_t>(format.BytesPerSecond()));
  Bytes data;
  int failed = 0;
  EXPECT_TRUE(capture::WaitFor([&] {
    FetchPending(buffer, &data, &failed);
    return data.size() > static_cast<std::size_t>(format.BytesPerSecond() / 10);
  }));

  ASSERT_TRUE(capture::UnloadModule(module));
  Sleep(300);
  FetchPending(buffer, &data, &failed);  // what came before the source went
  int withData = 0;
  for (int fetch = 0; fetch < 50; ++fetch) {
    EXPECT_EQ(cvr_GetMemData(buffer.data()), 0);
    if (cvr_GetMemDataSize() != 0) ++withData;
    EXPECT_EQ(cvr_MemComplete(), 0);
    Sleep(10);
  }
  EXPECT_EQ(withData, 0) << "packets after the source was unloaded";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(cvr_MemStop(), 0);
}

}  // namespace
