// SHA-256 message digest (FIPS 180-4), the digest of an installer package's
// pieces.
//
// Plain functions over a state record that the caller provides; nothing
// allocates, and the only state outside the record is the choice of block
// function, made once from the processor's features (the x86 SHA extensions
// when present, else portable code; both give the same digests). Data may
// have any alignment. Order of calls: OV_sha256_init, OV_sha256_append any
// number of times, then OV_sha256_finish once; re-initialise before another
// digest. Self-contained: the launcher links it without a crypto library.
#ifndef PACKAGE_SHA256_H_
#define PACKAGE_SHA256_H_

#include <stddef.h>
#include <stdint.h>

constexpr size_t kSha256Size = 32;  // bytes of a digest

struct OV_sha256_state {
  uint32_t h[8];       // chaining words
  uint64_t nBytes;     // message length so far
  uint8_t buf[64];     // the current incomplete block
  uint32_t nBuffered;  // bytes in buf
};

// Starts a digest.
void OV_sha256_init(OV_sha256_state* pState);

// Appends n bytes of data.
void OV_sha256_append(OV_sha256_state* pState, const void* pData, size_t n);

// Pads, appends the length and writes the 32-byte digest.
void OV_sha256_finish(OV_sha256_state* pState, uint8_t digest[kSha256Size]);

// The digest of n bytes of data, in one call.
void OV_sha256_data(const void* pData, size_t n, uint8_t digest[kSha256Size]);

// Writes the 64 lowercase hex digits of digest and a NUL into szText, which
// has room for at least 65 bytes. Returns szText.
char* OV_sha256_text(const uint8_t digest[kSha256Size], char* szText);

// Picks the block function for every later digest, for tests and benchmarks:
// bHardware 1 asks for the SHA extensions, 0 for the portable code. Returns
// 1 when the SHA extensions are now used, 0 when the portable code is (the
// processor lacks them or 0 was asked).
int OV_sha256_use_hardware(int bHardware);

#endif  // PACKAGE_SHA256_H_
