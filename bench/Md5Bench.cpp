// OV_MD5Data against OpenSSL's one-shot MD5 on the same buffers, from one
// small block to a megabyte. Prints Google Benchmark's table, then the bytes
// per second of both and their ratio for each size.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5() is the plain, fastest baseline
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchBuffer.h"
#include "credentials/md5.h"

namespace {

using orvex_bench::Buffer;

void BM_OV_MD5Data(benchmark::State& state) {
  const auto buf = Buffer(static_cast<size_t>(state.range(0)));
  char text[33];
  for (auto _ : state) {
    benchmark::DoNotOptimize(OV_MD5Data(text, buf.data(), static_cast<int32_t>(buf.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_MD5(benchmark::State& state) {
  const auto buf = Buffer(static_cast<size_t>(state.range(0)));
  unsigned char md[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    benchmark::DoNotOptimize(MD5(buf.data(), buf.size(), md));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define OV_SIZES ->Arg(64)->Arg(1 << 10)->Arg(16 << 10)->Arg(1 << 20)
BENCHMARK(BM_OV_MD5Data) OV_SIZES;
BENCHMARK(BM_OpenSSL_MD5) OV_SIZES;

// The console table as usual, and the rates kept for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      const size_t slash = name.find('/');
      const long size = std::stol(name.substr(slash + 1));
      (name.compare(0, slash, "BM_OV_MD5Data") == 0 ? ours_ : theirs_)[size] = it->second;
    }
  }
  void PrintSummary() const {
    printf("\n%10s %16s %16s %8s\n", "bytes", "OV_MD5Data MB/s", "OpenSSL MB/s", "ratio");
    for (const auto& [size, ours] : ours_) {
      auto it = theirs_.find(size);
      if (it == theirs_.end()) continue;
      printf("%10ld %16.1f %16.1f %8.3f\n", size, ours / 1e6, it->second / 1e6, ours / it->second);
    }
  }

 private:
  std::map<long, double> ours_, theirs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
