// An hour of file recording on the simulated platform: 360000 packets of 10 ms of 2/48000/16,
// delivered as fast as the capture thread takes them. Prints the capture thread's CPU seconds,
// those of a bare loop of the same WriteFile calls on one thread, the packets lost, and the
// process's resident memory when the first tenth of the hour is in and at its end.
//   capture_soak DIR
#include <corvane.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_control.h"

namespace {

constexpr std::uint32_t kPackets = 360000;
constexpr std::uint32_t kFrames = 480;
constexpr std::uint32_t kPacketBytes = kFrames * 4;

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096 / 1048576;
}

double ThreadCpuSeconds() {
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
}

double BareCpuSeconds(const std::string& path) {
  const std::vector<std::uint8_t> packet(kPacketBytes, 0x5A);
  platform::File* file = nullptr;
  if (platform::Failed(platform::CreateAlwaysForReadWrite(path.c_str(), &file))) std::exit(1);
  const double start = ThreadCpuSeconds();
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    std::uint32_t done = 0;
    platform::Write(file, packet.data(), kPacketBytes, &done);
  }
  const double seconds = ThreadCpuSeconds() - start;
  platform::Close(file);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: capture_soak DIR\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/soak.wav";
  sim::SetApartment(sim::Apartment::Multithreaded);
  const int mic = sim::AddEndpoint({});
  sim::SetDefault(platform::Role::Console, mic);

  if (cvr_Open(0, 2, 48000, 16, 0) != 0 || cvr_FileRec(path.c_str()) != 0) {
    std::fprintf(stderr, "could not start a recording\n");
    return 1;
  }
  sim::StartPacing(mic, {kPackets, kFrames, false});
  // The first tenth: the file's size says how far the capture thread is.
  const std::uintmax_t tenth = 44 + std::uintmax_t{kPackets / 10} * kPacketBytes;
  for (;;) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (static_cast<std::uintmax_t>(file.tellg()) >= tenth) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double early = ResidentMiB();
  sim::FinishPacing();
  while (sim::PendingPackets(mic) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double late = ResidentMiB();
  cvr_FileStop();
  const double capture = sim::LastThreadCpuSeconds();
  const std::uintmax_t lost = sim::LostPackets(mic);
  std::remove(path.c_str());
  const double bare = BareCpuSeconds(path);
  std::remove(path.c_str());
  std::printf("%.3f %.3f %.3f %ju %.1f %.1f\n", capture, bare, capture / bare, lost, early, late);
  return 0;
}
