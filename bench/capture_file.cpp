// The file capture path on the simulated platform against a bare loop of the same WriteFile
// calls: 10 ms packets of 2/48000/16, delivered as fast as the capture thread takes them (each
// as soon as the stream's buffer has room). Prints both times (best of several runs) and their
// ratio.
//   capture_file DIR
#include <corvane.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_control.h"

namespace {

constexpr std::uint32_t kPackets = 6000;  // a minute
constexpr std::uint32_t kFrames = 480;
constexpr std::uint32_t kPacketBytes = kFrames * 4;
constexpr int kRuns = 7;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The drain of a minute of packets by the capture thread, from the packet event to the last
// packet handed back.
double CaptureRun(int mic, const std::string& path) {
  if (cvr_Open(0, 2, 48000, 16, 0) != 0 || cvr_FileRec(path.c_str()) != 0) {
    std::fprintf(stderr, "could not start a recording\n");
    std::exit(1);
  }
  const Clock::time_point start = Clock::now();
  sim::StartPacing(mic, {kPackets, kFrames, false});
  sim::FinishPacing();
  while (sim::PendingPackets(mic) != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  const double seconds = Seconds(Clock::now() - start);
  cvr_FileStop();
  return seconds;
}

// The same WriteFile calls of the same bytes, one after another on one thread.
double BareRun(const std::string& path) {
  const std::vector<std::uint8_t> packet(kPacketBytes, 0x5A);
  platform::File* file = nullptr;
  if (platform::Failed(platform::CreateAlwaysForReadWrite(path.c_str(), &file))) std::exit(1);
  const Clock::time_point start = Clock::now();
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    std::uint32_t done = 0;
    platform::Write(file, packet.data(), kPacketBytes, &done);
  }
  const double seconds = Seconds(Clock::now() - start);
  platform::Close(file);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: capture_file DIR\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/capture.wav";
  sim::SetApartment(sim::Apartment::Multithreaded);
  const int mic = sim::AddEndpoint({});
  sim::SetDefault(platform::Role::Console, mic);

  double capture = 1e9, bare = 1e9;
  for (int run = 0; run < kRuns; ++run) {  // interleaved, so that both see the same machine
    capture = std::min(capture, CaptureRun(mic, path));
    bare = std::min(bare, BareRun(path));
  }
  std::printf("%.6f %.6f %.3f\n", capture, bare, capture / bare);
  return 0;
}
