// The launcher's SHA-256 through its portable block function and through the
// SHA extensions, against OpenSSL's one-shot SHA-256 on the same buffers.
// Prints Google Benchmark's table (bytes per second in the last column).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench/BenchBuffer.h"
#include "package/sha256.h"

namespace {

using orvex_bench::Buffer;

void Run(benchmark::State& state, int bHardware) {
  if (OV_sha256_use_hardware(bHardware) != bHardware) {
    state.SkipWithError("this processor has no SHA extensions");
    return;
  }
  const auto buf = Buffer(static_cast<size_t>(state.range(0)));
  uint8_t digest[kSha256Size];
  for (auto _ : state) {
    OV_sha256_data(buf.data(), buf.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  OV_sha256_use_hardware(1);
}

void BM_Sha256Portable(benchmark::State& state) { Run(state, 0); }
void BM_Sha256ShaExtensions(benchmark::State& state) { Run(state, 1); }

void BM_OpenSSL_SHA256(benchmark::State& state) {
  const auto buf = Buffer(static_cast<size_t>(state.range(0)));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sha256Portable)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_Sha256ShaExtensions)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_OpenSSL_SHA256)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
