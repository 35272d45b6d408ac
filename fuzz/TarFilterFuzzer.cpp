// Feeds whatever it is given to ovpack's TarFilter, whole and in pieces of
// sizes taken from the input, and checks that the pieces change nothing:
// the same result, the same bytes for tar, and only whole blocks of them.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tools/ovpack/TarFilter.h"

namespace {

int Filter(const uint8_t* data, size_t size, uint32_t seed, std::string& out) {
  TarFilter filter("fuzz");
  const char* p = reinterpret_cast<const char*>(data);
  for (size_t at = 0; at < size;) {
    size_t n = size - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = 1 + (seed >> 16) % 1500;
      if (piece < n) n = piece;
    }
    if (filter.Take(p + at, n, out) != 0) return -1;
    at += n;
  }
  return filter.Take(nullptr, 0, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string whole, pieces;
  const int rcWhole = Filter(data, size, 0, whole);
  uint32_t seed = 2166136261u;
  for (size_t i = 0; i < size && i < 8; ++i) seed = (seed ^ data[i]) * 16777619u;
  const int rcPieces = Filter(data, size, seed | 1, pieces);
  if (rcWhole != rcPieces) {
    fprintf(stderr, "whole: %d, in pieces: %d\n", rcWhole, rcPieces);
    abort();
  }
  if (rcWhole == 0 && whole != pieces) {
    fprintf(stderr, "whole and in pieces give different streams (%zu, %zu bytes)\n", whole.size(),
            pieces.size());
    abort();
  }
  if (rcWhole == 0 && whole.size() % 512 != 0) {
    fprintf(stderr, "a stream of %zu bytes, not whole blocks\n", whole.size());
    abort();
  }
  return 0;
}
