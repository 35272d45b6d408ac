// MD5 message digest (RFC 1321) and its 32-digit lowercase hexadecimal text.
//
// Plain functions over a state record that the caller provides; nothing
// allocates or keeps state outside that record. Data may have any alignment.
// Order of calls: OV_md5_init, OV_md5_append any number of times, then
// OV_md5_finish or OV_MD5End once; re-initialise before another digest.
#ifndef CREDENTIALS_MD5_H_
#define CREDENTIALS_MD5_H_

#include <stdint.h>

struct OV_md5_state {
  uint32_t count[2];  // bit count, low word then high word (mod 2^64)
  uint32_t abcd[4];   // chaining words A, B, C, D
  uint8_t buf[64];    // the current incomplete block
};

// Starts a digest: bit count 0, RFC 1321 initial chaining words.
void OV_md5_init(OV_md5_state* pms);

// Appends nbytes bytes of data; a length of 0 or less appends nothing.
void OV_md5_append(OV_md5_state* pms, const uint8_t* data, int32_t nbytes);

// Pads, appends the length and writes the 16-byte digest.
void OV_md5_finish(uint8_t digest[16], OV_md5_state* pms);

// Finishes the digest and writes its text form (32 hex digits and a NUL) into
// buf, which has room for at least 33 bytes. Returns buf.
char* OV_MD5End(OV_md5_state* pms, char* buf);

// The text form of the digest of len bytes of data, into buf (at least 33
// bytes). Returns buf.
char* OV_MD5Data(char* buf, const uint8_t* data, int32_t len);

#endif  // CREDENTIALS_MD5_H_
