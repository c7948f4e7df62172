// Throughput of the PCM conversions on 64 MiB, with Google Benchmark, and each one's ratio to
// memcpy of the same source measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "kernels.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) throughput[run.run_name.function_name] = rate->second.value;
    }
  }
  std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
  static bench::Buffers buffers;
  for (const bench::Kernel& kernel : bench::kKernels) {
    benchmark::RegisterBenchmark(kernel.name,
                                 [&kernel](benchmark::State& state) {
                                   for (auto _ : state) {
                                     kernel.run(buffers.src.data(), buffers.dst.data(), bench::kSourceBytes);
                                     benchmark::DoNotOptimize(buffers.dst.data());
                                     benchmark::ClobberMemory();
                                   }
                                   state.SetBytesProcessed(state.iterations() * std::int64_t{bench::kSourceBytes});
                                 })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double baseline = reporter.throughput["memcpy"];
  bool met = baseline > 0;
  std::printf("\n%-30s %10s %10s  %s\n", "conversion (64 MiB)", "vs memcpy", "needed", "");
  for (const bench::Kernel& kernel : bench::kKernels) {
    if (kernel.minimumRatio == 0) continue;
    const double ratio = reporter.throughput[kernel.name] / baseline;
    const bool ok = ratio >= kernel.minimumRatio;
    met = met && ok;
    std::printf("%-30s %9.2fx %9.2fx  %s\n", kernel.name, ratio, kernel.minimumRatio, ok ? "ok" : "BELOW");
  }
  return met ? 0 : 1;
}
