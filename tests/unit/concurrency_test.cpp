// Host threads that call at once, as C# and Python hosts do (a stop from a UI or timer thread
// while a worker fetches): the session exports take turns, every result is a documented code,
// and nothing is left alive. Under ThreadSanitizer the simulated platform shares no lock among
// these threads, so that the lock under test is the library's own.
#include <corvane.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"
#include "session/session.h"
#include "sim_test.h"

namespace {

using Clock = std::chrono::steady_clock;
using Codes = std::set<std::int32_t>;

class ConcurrencyTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim::KeepReleaseLog(false);
    mic = sim::AddEndpoint({});
    sim::SetDefault(platform::Role::Console, mic);
  }
  void TearDown() override {
    sim::FinishPacing();
    ResetLastingSessionFields();
    for (const std::string& path : paths) std::remove(path.c_str());
    SimTest::TearDown();
  }
  std::string Path(int thread) {
    paths.push_back(scratch::Path("concurrency-" + std::to_string(::getpid()) + "-" + std::to_string(thread) + ".wav"));
    return paths.back();
  }

  int mic = -1;
  std::vector<std::string> paths;
};

// Results that a call gave outside what it documents, as "call result".
class Undocumented {
 public:
  void Check(const char* call, std::int32_t result, const Codes& documented) {
    if (documented.count(result) == 0) faults_.push_back(std::string(call) + " " + std::to_string(result));
  }
  std::vector<std::string> faults_;
};

TEST_F(ConcurrencyTest, AStopFromASecondThreadWhileTheFirstFetches) {
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(cvr_Open(0, 2, 48000, 16, 0), CVR_OK);
    ASSERT_EQ(cvr_MemRec(), CVR_OK);
    sim::StartPacing(mic, {10, 480, true});
    Undocumented fetcher;
    std::atomic<bool> fetching{true};
    std::thread worker([&] {
      sim::SetApartment(sim::Apartment::Multithreaded);
      std::vector<std::uint8_t> buffer(192000);
      while (fetching) {
        const std::int32_t fetched = cvr_GetMemData(buffer.data());
        fetcher.Check("cvr_GetMemData", fetched, {0, -1, -2, -3});
        fetcher.Check("cvr_MemComplete", cvr_MemComplete(), {0, -1});
        if (fetched == CVR_MEMDATA_NOT_RECORDING) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 5));
    std::int32_t stopped = 0;
    std::thread stopper([&] { stopped = cvr_MemStop(); });
    stopper.join();
    fetching = false;
    worker.join();
    sim::FinishPacing();
    EXPECT_EQ(stopped, CVR_OK);
    EXPECT_EQ(fetcher.faults_, std::vector<std::string>{});
    ASSERT_EQ(sim::LiveObjects(), sim::Live{}) << round;
  }
}

TEST_F(ConcurrencyTest, FourThreadsOfOpenRecordStopLoops) {
  constexpr auto kDuration = std::chrono::seconds(2);
  sim::StartPacing(mic, {200, 480, true});  // as long as the loops run
  std::vector<Undocumented> results(4);
  std::vector<std::thread> hosts;
  const Clock::time_point end = Clock::now() + kDuration;
  for (int t = 0; t < 4; ++t) {
    const std::string path = Path(t);
    hosts.emplace_back([&, t, path] {
      sim::SetApartment(sim::Apartment::Multithreaded);
      Undocumented& r = results[static_cast<std::size_t>(t)];
      std::vector<std::uint8_t> buffer(192000);
      for (int i = 0; Clock::now() < end; ++i) {
        r.Check("cvr_Open", cvr_Open(0, 2, 48000, 16, 0), {0, -13});
        const bool file = (i + t) % 2 == 0;
        r.Check(file ? "cvr_FileRec" : "cvr_MemRec", file ? cvr_FileRec(path.c_str()) : cvr_MemRec(), {0, -3});
        r.Check("cvr_GetMemData", cvr_GetMemData(buffer.data()), {0, -1, -2, -3});
        r.Check("cvr_GetMemDataSize", cvr_GetMemDataSize() >= 0 ? 0 : -1, {0});
        r.Check("cvr_MemComplete", cvr_MemComplete(), {0, -1});
        const bool fileStop = (i / 2 + t) % 2 == 0;  // both stops of both modes
        r.Check(fileStop ? "cvr_FileStop" : "cvr_MemStop", fileStop ? cvr_FileStop() : cvr_MemStop(), {0, -1});
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  sim::FinishPacing();
  // What the last loops left: a session opened by one thread and not recorded by another.
  if (session.state == Opened) {
    EXPECT_EQ(cvr_MemRec(), CVR_OK);
  }
  if (session.state == Recording) {
    EXPECT_EQ(cvr_MemStop(), CVR_OK);
  }
  for (const Undocumented& r : results) EXPECT_EQ(r.faults_, std::vector<std::string>{});
}

}  // namespace
