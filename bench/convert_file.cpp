// Runs one ConvertWaveFormat and reports its wall time and the memory it added at its peak.
//   convert_file IN OUT CHANNELS RATE BITS  ->  "<seconds> <peak bytes>"
#include <corvane.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Resident memory now, from /proc, in bytes.
long long ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: convert_file IN OUT CHANNELS RATE BITS\n");
    return 2;
  }
  const long long before = ResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  const int32_t result =
      ConvertWaveFormat(argv[1], argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  if (result != 0) {
    std::fprintf(stderr, "ConvertWaveFormat: %d\n", static_cast<int>(result));
    return 1;
  }
  std::printf("%.4f %lld\n", elapsed.count(), usage.ru_maxrss * 1024LL - before);
  return 0;
}
