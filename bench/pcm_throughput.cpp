// The PCM conversion ratios of bench/pcm_bench, for the Windows DLLs (run under Wine): the
// best of several runs of each conversion against the best of memcpy, measured in one run.
#include <chrono>
#include <cstdio>

#include "kernels.h"

int main() {
  bench::Buffers buffers;
  double best[std::size(bench::kKernels)] = {};
  for (int round = 0; round < 7; ++round) {
    for (std::size_t k = 0; k < std::size(bench::kKernels); ++k) {
      const auto start = std::chrono::steady_clock::now();
      bench::kKernels[k].run(buffers.src.data(), buffers.dst.data(), bench::kSourceBytes);
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      if (round == 0 || elapsed.count() < best[k]) best[k] = elapsed.count();
    }
  }
  bool met = true;
  std::printf("%-30s %10s %10s\n", "conversion (64 MiB)", "vs memcpy", "needed");
  for (std::size_t k = 1; k < std::size(bench::kKernels); ++k) {
    const double ratio = best[0] / best[k];
    const bool ok = ratio >= bench::kKernels[k].minimumRatio;
    met = met && ok;
    std::printf("%-30s %9.2fx %9.2fx  %s\n", bench::kKernels[k].name, ratio, bench::kKernels[k].minimumRatio,
                ok ? "ok" : "BELOW");
  }
  return met ? 0 : 1;
}
