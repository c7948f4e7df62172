// The time from cvr_MemRec to the first packet notification natively, over a notification pipe:
// the median and the largest of several recordings from one device.
//   memory_latency DEVICE-INDEX
#include <corvane.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: memory_latency DEVICE-INDEX\n");
    return 2;
  }
  const int device = std::atoi(argv[1]);
  constexpr int kRuns = 15;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  std::vector<double> milliseconds;
  for (int run = 0; run < kRuns; ++run) {
    if (cvr_Open(device, 2, 44100, 16, 0) != CVR_OK) {
      std::fprintf(stderr, "cvr_Open failed\n");
      return 1;
    }
    cvr_SetWindowCallBack(reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[1])), 0x8000);
    const auto start = std::chrono::steady_clock::now();
    if (cvr_MemRec() != CVR_OK) {
      std::fprintf(stderr, "cvr_MemRec failed\n");
      return 1;
    }
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 2000) != 1) {
      std::fprintf(stderr, "no notification within 2 s\n");
      return 1;
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cvr_MemStop();
    // What came after the first notification, so that the next run starts from an empty pipe.
    char drain[4096];
    while (::poll(&readable, 1, 0) == 1 && ::read(fds[0], drain, sizeof(drain)) > 0) {
    }
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf("%.1f %.1f\n", milliseconds[milliseconds.size() / 2], milliseconds.back());
  return 0;
}
