// Runs one ConvertWaveFormat and reports its time and the memory it added at its peak:
//   convert_file IN OUT CHANNELS RATE BITS  ->  "<seconds> <peak bytes added>"
// Natively through the library's static build; on Windows (and under Wine) through Corvane.dll.
#include <corvane.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>

#include <fstream>
#include <string>
#endif

namespace {

#if defined(_WIN32)
long long ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return static_cast<long long>(counters.WorkingSetSize);
}
long long PeakResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return static_cast<long long>(counters.PeakWorkingSetSize);
}
#else
// Resident memory now, from /proc.
long long ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return 0;
}
long long PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024LL;
}
#endif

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
  const long long peak = PeakResidentBytes();
  if (result != 0) {
    std::fprintf(stderr, "ConvertWaveFormat: %d\n", static_cast<int>(result));
    return 1;
  }
  std::printf("%.4f %lld\n", elapsed.count(), peak - before);
  return 0;
}
