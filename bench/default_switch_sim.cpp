// The time a file recording of index 0 takes to move to a new default on the simulated platform:
// from the old endpoint's last packet taken to the new one's first, over 200 switches. The
// packets' own period (10 ms) is the figure beside it. Prints: median, worst (ms).
#include <corvane.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_control.h"

namespace {

using Clock = std::chrono::steady_clock;

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// A packet on the endpoint, and the moment the capture thread has written it.
Clock::time_point Taken(int endpoint) {
  sim::DeliverPacket(endpoint, 480, 0x5A);
  while (sim::PendingPackets(endpoint) != 0) std::this_thread::yield();
  return Clock::now();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = std::string(argc > 1 ? argv[1] : ".") + "/default-switch.wav";
  sim::SetApartment(sim::Apartment::Multithreaded);
  const int endpoints[2] = {sim::AddEndpoint({}), sim::AddEndpoint({})};
  sim::SetDefault(platform::Role::Console, endpoints[0]);
  if (cvr_Open(0, 2, 48000, 16, 0) != 0 || cvr_FileRec(path.c_str()) != 0) Fail("could not start a recording");
  std::vector<double> gaps;
  for (int i = 0; i < 200; ++i) {
    const int from = endpoints[i % 2];
    const int to = endpoints[(i + 1) % 2];
    const Clock::time_point last = Taken(from);
    sim::SetDefault(platform::Role::Console, to);
    while (!sim::Capturing(to)) std::this_thread::yield();
    const Clock::time_point first = Taken(to);
    gaps.push_back(std::chrono::duration<double, std::milli>(first - last).count());
  }
  if (cvr_FileStop() != 0) Fail("the stop failed");
  std::remove(path.c_str());
  std::sort(gaps.begin(), gaps.end());
  std::printf("%.3f %.3f\n", gaps[gaps.size() / 2], gaps.back());
  return 0;
}
