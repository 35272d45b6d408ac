// Feeds whatever it is given to ovpack's TarFilter, whole and in pieces of
// sizes taken from the input, and checks that the pieces change nothing:
// the same result, the same bytes for tar, and only whole blocks of them.
// The bytes for tar are then read here as tar reads them, with a reader of
// its own: they hold no extended header but the filter's own, no device
// node, FIFO, set-id file or sparse member or map, and the filter passes
// them on unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/ovpack/TarFilter.h"

namespace {

const size_t kBlock = 512;

int Filter(const std::string& in, uint32_t seed, std::string& out) {
  TarFilter filter("fuzz");
  for (size_t at = 0; at < in.size();) {
    size_t n = in.size() - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = 1 + (seed >> 16) % 1500;
      if (piece < n) n = piece;
    }
    if (filter.Take(in.data() + at, n, out) != 0) return -1;
    at += n;
  }
  return filter.Take(nullptr, 0, out);
}

// An octal header field as the filter writes it, or a base-256 one.
long long Number(const char* p, size_t n) {
  if ((static_cast<unsigned char>(p[0]) & 0x80) != 0) {
    long long v = 0;
    for (size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
  }
  return strtoll(std::string(p, n).c_str(), nullptr, 8);
}

// The value of "size" in the pax records of data, or -1; *pbSparse tells
// whether a record's key is one of a sparse map ("GNU.sparse.*": a name
// that merely holds those letters is no map).
long long PaxSize(const std::string& data, bool* pbSparse) {
  long long size = -1;
  *pbSparse = false;
  for (size_t at = 0; at < data.size();) {
    char* end = nullptr;
    const long long len = strtoll(data.c_str() + at, &end, 10);
    if (len <= 0) break;
    const std::string record = data.substr(at, static_cast<size_t>(len));
    const size_t key = record.find(' ') + 1;
    if (record.compare(key, 5, "size=") == 0) size = atoll(record.c_str() + key + 5);
    if (record.compare(key, 11, "GNU.sparse.") == 0) *pbSparse = true;
    at += static_cast<size_t>(len);
  }
  return size;
}

// What tar must never be given in the stream, or null.
const char* Forbidden(const std::string& s) {
  long long paxSize = -1;
  for (size_t at = 0; at + kBlock <= s.size();) {
    const char* h = s.data() + at;
    if (h[0] == '\0' && memcmp(h, h + 1, kBlock - 1) == 0) return nullptr;  // the end
    const char type = h[156];
    const long long mode = Number(h + 100, 8);
    long long size = Number(h + 124, 12);
    if (type == 'x') {
      if (paxSize >= 0) return "two pax headers for one member";
      const std::string records = s.substr(at + kBlock, static_cast<size_t>(size));
      bool bSparse = false;
      paxSize = PaxSize(records, &bSparse);
      if (bSparse) return "a sparse map";
      at += kBlock * static_cast<size_t>(1 + (size + 511) / 512);
      continue;
    }
    if (type == 'X' || type == 'g' || type == 'L' || type == 'K') return "an extended header";
    if (type == '3' || type == '4') return "a device node";
    if (type == '6') return "a FIFO";
    if (type == 'S') return "a sparse member";
    // tar writes a file for any type but these (a NUL is a regular file).
    const bool bFile = type == '\0' || strchr("125DVM", type) == nullptr;
    if ((mode & 06000) != 0 && bFile) return "a set-id file";
    if ((mode & 06000) != 0 && (type == '5' || type == 'D')) return "a set-id directory";
    if (paxSize >= 0) size = paxSize;
    paxSize = -1;
    at += kBlock;
    at += kBlock * static_cast<size_t>((size + 511) / 512);
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string whole, pieces;
  const int rcWhole = Filter(in, 0, whole);
  uint32_t seed = 2166136261u;
  for (size_t i = 0; i < size && i < 8; ++i) seed = (seed ^ data[i]) * 16777619u;
  const int rcPieces = Filter(in, seed | 1, pieces);
  if (rcWhole != rcPieces) {
    fprintf(stderr, "whole: %d, in pieces: %d\n", rcWhole, rcPieces);
    abort();
  }
  if (rcWhole != 0) return 0;
  if (whole != pieces) {
    fprintf(stderr, "whole and in pieces give different streams (%zu, %zu bytes)\n", whole.size(),
            pieces.size());
    abort();
  }
  if (whole.size() % kBlock != 0) {
    fprintf(stderr, "a stream of %zu bytes, not whole blocks\n", whole.size());
    abort();
  }
  if (const char* szWhat = Forbidden(whole)) {
    fprintf(stderr, "the stream for tar holds %s\n", szWhat);
    abort();
  }
  std::string again;
  if (Filter(whole, 0, again) != 0 || again != whole) {
    fprintf(stderr, "the stream for tar does not pass the filter unchanged\n");
    abort();
  }
  return 0;
}
