// Feeds whatever it is given to the MD5 functions, whole and in pieces, from
// an unaligned copy too, and compares each digest with OpenSSL's.
#include <openssl/evp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "credentials/md5.h"

namespace {

void Hex(const unsigned char* md, char* text) {
  for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", md[i]);
}

void Check(const char* what, const char* got, const char* want, size_t size) {
  if (strcmp(got, want) == 0) return;
  fprintf(stderr, "%s digest of %zu bytes: %s, OpenSSL: %s\n", what, size, got, want);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, size, md, &n, EVP_md5(), nullptr) != 1 || n != 16) abort();
  char want[33];
  Hex(md, want);

  char got[33];
  Check("whole", OV_MD5Data(got, data, static_cast<int32_t>(size)), want, size);

  // Piece sizes and the copy's offset come from the input itself, so the
  // fuzzer explores them along with the contents.
  uint32_t seed = 2166136261u;
  for (size_t i = 0; i < size && i < 8; ++i) seed = (seed ^ data[i]) * 16777619u;
  std::vector<uint8_t> copy(size + 4);
  const size_t off = seed % 4;
  if (size > 0) memcpy(copy.data() + off, data, size);
  OV_md5_state st;
  OV_md5_init(&st);
  for (size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = (seed >> 16) % 131;
    if (piece > size - at) piece = size - at;
    OV_md5_append(&st, copy.data() + off + at, static_cast<int32_t>(piece));
    at += piece;
  }
  Check("piecewise", OV_MD5End(&st, got), want, size);
  return 0;
}
