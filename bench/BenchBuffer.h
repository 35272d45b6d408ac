// The input of the digest benchmarks: the same pseudo-random bytes on every
// run, so that figures of the different implementations and of different
// runs are of the same data. Header only.
#ifndef BENCH_BENCHBUFFER_H_
#define BENCH_BENCHBUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex_bench {

// n bytes of a fixed linear congruential sequence.
inline std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  return v;
}

}  // namespace orvex_bench

#endif  // BENCH_BENCHBUFFER_H_
