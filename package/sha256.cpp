/*
 * Data given to append first tops up a partly filled block in the state; whole blocks are then
 * hashed straight from the caller's memory, and the remainder waits in the state for the next
 * call. Finishing pads that remainder in a local buffer, hashes it and writes the chaining words
 * out big-endian. Both reach the block code through one file-wide function pointer, set on first
 * use. The two block functions take and leave h in the same word order, so a switch between them,
 * even in the middle of a digest, does not change the result.
 */
#include "package/sha256.h"

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// The intrinsics compile because BlocksShaNi carries its own target attribute, so the rest of the
// file needs no special instruction set; whether it may run is decided at run time.
#define OV_SHA256_HAVE_SHANI_CODE 1
#endif

namespace {

const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie in 1 to 31, since a shift by 32 is undefined; the callers here use 2 to 25.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reading byte by byte makes alignment and host byte order irrelevant: the bytes 61 62 63 80 give
// 0x61626380.
inline uint32_t LoadBigEndian(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void BlocksPortable(uint32_t h[8], const uint8_t* p, size_t nBlocks) {
  for (; nBlocks > 0; --nBlocks, p += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(p + 4 * t);
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      // Sums wrap modulo 2^32, as the algorithm requires, so the words must stay unsigned 32-bit.
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // k is the eighth working variable, because h already names the chaining words.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; ++t) {
      const uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = k + s1 + ch + kRoundConstants[t] + w[t];
      const uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      // The variables shift from last to first so that each one takes its neighbour's old value;
      // t1 and t2 were computed before any of them changed.
      k = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
  }
}

#ifdef OV_SHA256_HAVE_SHANI_CODE
// The SHA extensions keep the state as two vectors, ABEF and CDGH, and do
// two rounds per instruction; the message schedule is built four words at a
// time in a ring of four vectors.
__attribute__((target("sha,sse4.1,ssse3"))) void BlocksShaNi(uint32_t h[8], const uint8_t* p,
                                                             size_t nBlocks) {
  // Reverses the bytes within each 32-bit lane, turning big-endian message words into the
  // processor's order: lane 0 takes source bytes 3, 2, 1, 0.
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
  // The letters name lanes from highest to lowest, so h[0] to h[3] arrive as DCBA and h[4] to h[7]
  // as HGFE.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; nBlocks > 0; --nBlocks, p += 64) {
    const __m128i abefSaved = state0;
    const __m128i cdghSaved = state1;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                kByteSwap);
    }
    for (int g = 0; g < 16; ++g) {
      __m128i m = _mm_add_epi32(
          msg[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * g])));
      // Each instruction uses only the two low words of m, hence the shuffle that brings the upper
      // two down. After two rounds the old ABEF is the new CDGH, so the states swap roles here and
      // swap back with the second instruction.
      state1 = _mm_sha256rnds2_epu32(state1, state0, m);
      m = _mm_shuffle_epi32(m, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, m);
      // Group 11 produces words 60 to 63, the last ones needed.
      if (g < 12) {
        // Words 4g+16 .. 4g+19 replace words 4g .. 4g+3, now used up.
        __m128i next = _mm_sha256msg1_epu32(msg[g & 3], msg[(g + 1) & 3]);
        // Adds the words seven places back: for g = 0, which makes words 16 to 19, these are words
        // 9 to 12, taken across two vectors.
        next = _mm_add_epi32(next, _mm_alignr_epi8(msg[(g + 3) & 3], msg[(g + 2) & 3], 4));
        msg[g & 3] = _mm_sha256msg2_epu32(next, msg[(g + 3) & 3]);
      }
    }
    state0 = _mm_add_epi32(state0, abefSaved);
    state1 = _mm_add_epi32(state1, cdghSaved);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

// All three features named in BlocksShaNi's target attribute must be present, or calling it would
// hit an illegal instruction. The leaf 1 bits are taken out before the second query overwrites
// ecx.
int ProcessorHasShaNi() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  const bool bSse41 = (ecx & bit_SSE4_1) != 0;
  const bool bSsse3 = (ecx & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return 0;
  // Bit 29 of EBX in leaf 7, subleaf 0, reports the SHA extensions.
  const bool bSha = (ebx & (1u << 29)) != 0;
  return bSse41 && bSsse3 && bSha ? 1 : 0;
}
#else
int ProcessorHasShaNi() { return 0; }
#endif

typedef void (*BlockFunction)(uint32_t h[8], const uint8_t* p, size_t nBlocks);

BlockFunction g_pBlocks = nullptr;  // chosen on first use

// Only a null pointer triggers the default choice, so an earlier call of OV_sha256_use_hardware
// stays in force.
BlockFunction Blocks() {
  if (g_pBlocks == nullptr) OV_sha256_use_hardware(1);
  return g_pBlocks;
}

}  // namespace

int OV_sha256_use_hardware(int bHardware) {
#ifdef OV_SHA256_HAVE_SHANI_CODE
  if (bHardware && ProcessorHasShaNi()) {
    g_pBlocks = BlocksShaNi;
    return 1;
  }
#else
  (void)bHardware;
#endif
  g_pBlocks = BlocksPortable;
  return 0;
}

void OV_sha256_init(OV_sha256_state* pState) {
  memcpy(pState->h, kInitial, sizeof kInitial);
  pState->nBytes = 0;
  // buf needs no clearing, because only its first nBuffered bytes are ever read.
  pState->nBuffered = 0;
}

// Between calls nBuffered is 0 to 63. With 60 bytes waiting and 200 arriving, 4 complete the
// block, 192 are hashed in place as three blocks and 4 are kept.
void OV_sha256_append(OV_sha256_state* pState, const void* pData, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(pData);
  BlockFunction blocks = Blocks();
  pState->nBytes += n;
  if (pState->nBuffered > 0) {
    size_t nTake = 64 - pState->nBuffered;
    if (nTake > n) nTake = n;
    memcpy(pState->buf + pState->nBuffered, p, nTake);
    pState->nBuffered += static_cast<uint32_t>(nTake);
    p += nTake;
    n -= nTake;
    // The block is still incomplete, and all the input has been stored.
    if (pState->nBuffered < 64) return;
    blocks(pState->h, pState->buf, 1);
    pState->nBuffered = 0;
  }
  if (n >= 64) {
    blocks(pState->h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n > 0) {
    memcpy(pState->buf, p, n);
    pState->nBuffered = static_cast<uint32_t>(n);
  }
}

// The padding is built outside the state, but h is still advanced, so a second call would not give
// the same digest.
void OV_sha256_finish(OV_sha256_state* pState, uint8_t digest[kSha256Size]) {
  const uint64_t nBits = pState->nBytes * 8;
  uint8_t tail[128];
  memset(tail, 0, sizeof tail);
  memcpy(tail, pState->buf, pState->nBuffered);
  tail[pState->nBuffered] = 0x80;
  // The length goes in the last 8 bytes of the block that has room for it.
  const size_t nTail = pState->nBuffered + 1 + 8 <= 64 ? 64 : 128;
  // The length is in bits and big-endian: a message of 3 bytes ends in 0x18.
  for (int i = 0; i < 8; ++i) tail[nTail - 1 - i] = static_cast<uint8_t>(nBits >> (8 * i));
  Blocks()(pState->h, tail, nTail / 64);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(pState->h[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(pState->h[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(pState->h[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(pState->h[i]);
  }
}

void OV_sha256_data(const void* pData, size_t n, uint8_t digest[kSha256Size]) {
  OV_sha256_state state;
  OV_sha256_init(&state);
  OV_sha256_append(&state, pData, n);
  OV_sha256_finish(&state, digest);
}

char* OV_sha256_text(const uint8_t digest[kSha256Size], char* szText) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kSha256Size; ++i) {
    // The high half of the byte comes first, so 0x0a becomes "0a".
    szText[2 * i] = kHex[digest[i] >> 4];
    szText[2 * i + 1] = kHex[digest[i] & 15];
  }
  szText[2 * kSha256Size] = '\0';
  return szText;
}
