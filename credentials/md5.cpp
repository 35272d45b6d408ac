/*
 * Computes MD5 digests piece by piece over a state record that the caller owns. Appended bytes
 * first complete any partial block held in the state, whole blocks then go straight from the
 * caller's memory to the transform, and what is left waits in the state's buffer. Finishing sends
 * padding and length through the same append path and reads the digest out of the chaining words;
 * the text functions build on that. Since finishing mixes the padding into the state, it must be
 * initialised again before another message.
 */
#include "credentials/md5.h"

#include <string.h>

// On a big-endian machine the words would be read with their bytes reversed and the digests would
// be wrong, so such a build stops here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "md5_process reads aligned message words in place as little-endian words");

namespace {

// Digits of the text form of a digest.
const char hex[] = "0123456789abcdef";

// The pad that ends every message: 0x80, then zeros.
const uint8_t pad[64] = {0x80};

// A message word read where it lies; may_alias lets the transform read the
// caller's bytes as words without copying them.
typedef uint32_t __attribute__((may_alias)) md5_word;

// n must lie between 1 and 31, because a shift by 32 is undefined for a 32-bit value; the steps
// pass 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Transforms one 64-byte block into the chaining words. A block on a 4-byte
// boundary is read in place; any other is first copied to an aligned area.
void md5_process(OV_md5_state* pms, const uint8_t* data) {
  uint32_t xbuf[16];
  const md5_word* X;
  if ((reinterpret_cast<uintptr_t>(data) & 3) == 0) {
    X = reinterpret_cast<const md5_word*>(data);
  } else {
    memcpy(xbuf, data, 64);
    X = xbuf;
  }

  uint32_t a = pms->abcd[0];
  uint32_t b = pms->abcd[1];
  uint32_t c = pms->abcd[2];
  uint32_t d = pms->abcd[3];

// F is written in a form that needs no complement: it selects y or z by x.
#define OV_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define OV_H(x, y, z) ((x) ^ (y) ^ (z))
#define OV_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements without a final semicolon, so it cannot be the sole body of an
// unbraced if or loop.
#define OV_STEP(f, a, b, c, d, k, s, t) \
  a += f(b, c, d) + X[k] + (t);         \
  a = Rotl(a, s) + b
// G's two halves never share a set bit, so they can be added one by one,
// which shortens the chain of dependent operations.
#define OV_STEP_G(a, b, c, d, k, s, t) \
  a += X[k] + (t) + (c & ~d);          \
  a += b & d;                          \
  a = Rotl(a, s) + b

  // Round 1.
  OV_STEP(OV_F, a, b, c, d, 0, 7, 0xd76aa478);
  // The four words change roles by the order of the arguments, not by moving values; after four
  // steps each has been updated once.
  OV_STEP(OV_F, d, a, b, c, 1, 12, 0xe8c7b756);
  OV_STEP(OV_F, c, d, a, b, 2, 17, 0x242070db);
  OV_STEP(OV_F, b, c, d, a, 3, 22, 0xc1bdceee);
  OV_STEP(OV_F, a, b, c, d, 4, 7, 0xf57c0faf);
  OV_STEP(OV_F, d, a, b, c, 5, 12, 0x4787c62a);
  OV_STEP(OV_F, c, d, a, b, 6, 17, 0xa8304613);
  OV_STEP(OV_F, b, c, d, a, 7, 22, 0xfd469501);
  OV_STEP(OV_F, a, b, c, d, 8, 7, 0x698098d8);
  OV_STEP(OV_F, d, a, b, c, 9, 12, 0x8b44f7af);
  OV_STEP(OV_F, c, d, a, b, 10, 17, 0xffff5bb1);
  OV_STEP(OV_F, b, c, d, a, 11, 22, 0x895cd7be);
  OV_STEP(OV_F, a, b, c, d, 12, 7, 0x6b901122);
  OV_STEP(OV_F, d, a, b, c, 13, 12, 0xfd987193);
  OV_STEP(OV_F, c, d, a, b, 14, 17, 0xa679438e);
  OV_STEP(OV_F, b, c, d, a, 15, 22, 0x49b40821);

  // Round 2.
  OV_STEP_G(a, b, c, d, 1, 5, 0xf61e2562);
  // The word index rises by 5 modulo 16 in this round (1, 6, 11, 0), by 3 in round 3 (5, 8, 11,
  // 14) and by 7 in round 4 (0, 7, 14, 5), so each round uses all 16 words once.
  OV_STEP_G(d, a, b, c, 6, 9, 0xc040b340);
  OV_STEP_G(c, d, a, b, 11, 14, 0x265e5a51);
  OV_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa);
  OV_STEP_G(a, b, c, d, 5, 5, 0xd62f105d);
  OV_STEP_G(d, a, b, c, 10, 9, 0x02441453);
  OV_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681);
  OV_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8);
  OV_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6);
  OV_STEP_G(d, a, b, c, 14, 9, 0xc33707d6);
  OV_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87);
  OV_STEP_G(b, c, d, a, 8, 20, 0x455a14ed);
  OV_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905);
  OV_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8);
  OV_STEP_G(c, d, a, b, 7, 14, 0x676f02d9);
  OV_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a);

  // Round 3.
  OV_STEP(OV_H, a, b, c, d, 5, 4, 0xfffa3942);
  OV_STEP(OV_H, d, a, b, c, 8, 11, 0x8771f681);
  OV_STEP(OV_H, c, d, a, b, 11, 16, 0x6d9d6122);
  OV_STEP(OV_H, b, c, d, a, 14, 23, 0xfde5380c);
  OV_STEP(OV_H, a, b, c, d, 1, 4, 0xa4beea44);
  OV_STEP(OV_H, d, a, b, c, 4, 11, 0x4bdecfa9);
  OV_STEP(OV_H, c, d, a, b, 7, 16, 0xf6bb4b60);
  OV_STEP(OV_H, b, c, d, a, 10, 23, 0xbebfbc70);
  OV_STEP(OV_H, a, b, c, d, 13, 4, 0x289b7ec6);
  OV_STEP(OV_H, d, a, b, c, 0, 11, 0xeaa127fa);
  OV_STEP(OV_H, c, d, a, b, 3, 16, 0xd4ef3085);
  OV_STEP(OV_H, b, c, d, a, 6, 23, 0x04881d05);
  OV_STEP(OV_H, a, b, c, d, 9, 4, 0xd9d4d039);
  OV_STEP(OV_H, d, a, b, c, 12, 11, 0xe6db99e5);
  OV_STEP(OV_H, c, d, a, b, 15, 16, 0x1fa27cf8);
  OV_STEP(OV_H, b, c, d, a, 2, 23, 0xc4ac5665);

  // Round 4.
  OV_STEP(OV_I, a, b, c, d, 0, 6, 0xf4292244);
  OV_STEP(OV_I, d, a, b, c, 7, 10, 0x432aff97);
  OV_STEP(OV_I, c, d, a, b, 14, 15, 0xab9423a7);
  OV_STEP(OV_I, b, c, d, a, 5, 21, 0xfc93a039);
  OV_STEP(OV_I, a, b, c, d, 12, 6, 0x655b59c3);
  OV_STEP(OV_I, d, a, b, c, 3, 10, 0x8f0ccc92);
  OV_STEP(OV_I, c, d, a, b, 10, 15, 0xffeff47d);
  OV_STEP(OV_I, b, c, d, a, 1, 21, 0x85845dd1);
  OV_STEP(OV_I, a, b, c, d, 8, 6, 0x6fa87e4f);
  OV_STEP(OV_I, d, a, b, c, 15, 10, 0xfe2ce6e0);
  OV_STEP(OV_I, c, d, a, b, 6, 15, 0xa3014314);
  OV_STEP(OV_I, b, c, d, a, 13, 21, 0x4e0811a1);
  OV_STEP(OV_I, a, b, c, d, 4, 6, 0xf7537e82);
  OV_STEP(OV_I, d, a, b, c, 11, 10, 0xbd3af235);
  OV_STEP(OV_I, c, d, a, b, 2, 15, 0x2ad7d2bb);
  OV_STEP(OV_I, b, c, d, a, 9, 21, 0xeb86d391);

#undef OV_STEP
#undef OV_I
#undef OV_H
#undef OV_STEP_G
#undef OV_F

  // The steps changed only the local copies, so abcd still holds the values from before this
  // block; adding them chains the blocks together.
  pms->abcd[0] += a;
  pms->abcd[1] += b;
  pms->abcd[2] += c;
  pms->abcd[3] += d;
}

}  // namespace

// The buffer is not cleared: a bit count of 0 already says that none of its bytes are valid.
void OV_md5_init(OV_md5_state* pms) {
  pms->count[0] = 0;
  pms->count[1] = 0;
  pms->abcd[0] = 0x67452301;
  pms->abcd[1] = 0xefcdab89;
  pms->abcd[2] = 0x98badcfe;
  pms->abcd[3] = 0x10325476;
}

void OV_md5_append(OV_md5_state* pms, const uint8_t* data, int32_t nbytes) {
  if (nbytes <= 0) return;
  const uint8_t* p = data;
  uint32_t left = static_cast<uint32_t>(nbytes);
  // Bytes already waiting in buf, taken before the count changes: 800 bits are 100 bytes, so the
  // offset is 36.
  uint32_t offset = (pms->count[0] >> 3) & 63;
  uint32_t nbits = left << 3;

  // The top three bits of left are lost in nbits and belong to the high word: 2^29 bytes give
  // nbits 0 and add 1 here.
  pms->count[1] += left >> 29;
  pms->count[0] += nbits;
  // An unsigned sum smaller than what was added has wrapped: 0xfffffff8 + 16 gives 8, so a carry
  // is due.
  if (pms->count[0] < nbits) pms->count[1]++;

  if (offset != 0) {
    uint32_t copy = left < 64 - offset ? left : 64 - offset;
    memcpy(pms->buf + offset, p, copy);
    // Still no whole block, so the bytes just wait. With offset 60 and 10 new bytes, 4 complete
    // the block and 6 go on below.
    if (offset + copy < 64) return;
    p += copy;
    left -= copy;
    md5_process(pms, pms->buf);
  }

  for (; left >= 64; p += 64, left -= 64) md5_process(pms, p);

  // The buffer is free here, as it was either empty at the start or has just been transformed, so
  // the rest goes to its beginning.
  if (left != 0) memcpy(pms->buf, p, left);
}

void OV_md5_finish(uint8_t digest[16], OV_md5_state* pms) {
  uint8_t length[8];
  // The length is saved before padding, because appending the pad raises the count. Bytes go out
  // lowest first: i >> 2 picks the word and (i & 3) << 3 the shift of 0, 8, 16 or 24.
  for (int i = 0; i < 8; ++i) {
    length[i] = static_cast<uint8_t>(pms->count[i >> 2] >> ((i & 3) << 3));
  }
  // Pads with 1 to 64 bytes up to 56 modulo 64, leaving room for the length. A 3-byte message gets
  // 53 bytes; one of 56 bytes gets 64, as the unsigned difference wraps to 63 under the mask.
  OV_md5_append(pms, pad, static_cast<int32_t>(((55 - (pms->count[0] >> 3)) & 63) + 1));
  // These 8 bytes fill the block exactly, which triggers the last transform; the digest may be
  // read only after it.
  OV_md5_append(pms, length, 8);
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<uint8_t>(pms->abcd[i >> 2] >> ((i & 3) << 3));
  }
}

char* OV_MD5End(OV_md5_state* pms, char* buf) {
  uint8_t digest[16];
  OV_md5_finish(digest, pms);
  for (int i = 0; i < 16; ++i) {
    // The high half of each byte comes first, so 0x3a is written as "3a".
    buf[2 * i] = hex[digest[i] >> 4];
    buf[2 * i + 1] = hex[digest[i] & 15];
  }
  buf[32] = '\0';
  return buf;
}

char* OV_MD5Data(char* buf, const uint8_t* data, int32_t len) {
  OV_md5_state state;
  OV_md5_init(&state);
  OV_md5_append(&state, data, len);
  return OV_MD5End(&state, buf);
}
