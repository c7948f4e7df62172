// The audio missing when a memory recording of index 0 moves to a new default source, natively
// against the audio fixture: the default goes back and forth between the silent "mic_kitchen"
// and the tone's monitor, and a host polling cvr_GetMemData notes when each packet came. The gap
// is from the old source's last packet to the new one's first, beside the packets' usual spacing
// measured in the same run. Prints: median gap, worst gap, usual spacing (ms).
#include <corvane.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Packet {
  Clock::time_point at;
  bool loud;
};

}  // namespace

int main() {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0 || cvr_Init() != 0) return 1;
  std::system("pactl set-default-source mic_kitchen");
  if (cvr_Open(0, 2, 44100, 16, 0) != 0) return 1;
  cvr_SetWindowCallBack(reinterpret_cast<void*>(static_cast<intptr_t>(pipe[1])), 0x8001);
  if (cvr_MemRec() != 0) return 1;
  std::vector<std::uint8_t> buffer(176400);
  std::vector<Packet> packets;
  const auto poll = [&](Clock::duration span) {
    const Clock::time_point end = Clock::now() + span;
    char drain[4096];
    while (Clock::now() < end) {
      while (::read(pipe[0], drain, sizeof(drain)) > 0) {
      }
      for (;;) {
        if (cvr_GetMemData(buffer.data()) != 0) break;
        const int bytes = cvr_GetMemDataSize();
        cvr_MemComplete();
        if (bytes <= 0) break;
        int peak = 0;
        for (int i = 0; i + 1 < bytes; i += 2) {
          std::int16_t sample = 0;
          std::memcpy(&sample, &buffer[static_cast<std::size_t>(i)], 2);
          peak = std::max(peak, std::abs(int{sample}));
        }
        packets.push_back({Clock::now(), peak > 8192});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  poll(std::chrono::milliseconds(500));
  for (int i = 0; i < 10; ++i) {
    std::system(i % 2 == 0 ? "pactl set-default-source tone.monitor" : "pactl set-default-source mic_kitchen");
    poll(std::chrono::milliseconds(400));
  }
  cvr_MemStop();
  std::system("pactl set-default-source mic_kitchen");
  std::vector<double> gaps, spacing;
  for (std::size_t k = 1; k < packets.size(); ++k) {
    (packets[k].loud != packets[k - 1].loud ? gaps : spacing).push_back(Ms(packets[k].at - packets[k - 1].at));
  }
  if (gaps.empty() || spacing.empty()) {
    std::fprintf(stderr, "no switch was heard (%zu packets)\n", packets.size());
    return 1;
  }
  std::sort(gaps.begin(), gaps.end());
  std::sort(spacing.begin(), spacing.end());
  std::printf("%.1f %.1f %.1f\n", gaps[gaps.size() / 2], gaps.back(), spacing[spacing.size() / 2]);
  return 0;
}
