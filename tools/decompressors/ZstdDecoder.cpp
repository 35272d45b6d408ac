/*
 * Decodes zstd frames with one libzstd context, created on first need and reused until the
 * destructor frees it. Begin then Step decode a frame piecemeal, while DecodeWhole takes complete
 * frames in a single call and needs no Begin. FindStart only compares bytes and leaves the context
 * alone.
 */
#include "tools/decompressors/ZstdDecoder.h"

#include <string.h>
#include <zstd_errors.h>

#include <new>

ZstdDecoder::ZstdDecoder() : m_pContext(nullptr) {}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(m_pContext); }

int ZstdDecoder::Begin() {
  if (m_pContext == nullptr) m_pContext = ZSTD_createDCtx();
  if (m_pContext == nullptr) return -1;
  // Drops any half-decoded frame but keeps the context and its parameters.
  return ZSTD_isError(ZSTD_DCtx_reset(m_pContext, ZSTD_reset_session_only)) ? -1 : 0;
}

int ZstdDecoder::Step(const char* pIn, size_t nIn, size_t& nUsed, char* pOut, size_t nOut,
                      size_t& nMade) {
  ZSTD_inBuffer in = {pIn, nIn, 0};
  ZSTD_outBuffer out = {pOut, nOut, 0};
  const size_t rc = ZSTD_decompressStream(m_pContext, &out, &in);
  nUsed = in.pos;
  nMade = out.pos;
  // Zero means the frame is decoded and fully flushed; any other value that is no error is a hint
  // that more is to come.
  if (!ZSTD_isError(rc)) return rc == 0 ? kStreamEnd : kGoOn;
  switch (ZSTD_getErrorCode(rc)) {
    case ZSTD_error_prefix_unknown:
      return kNotFormat;
    case ZSTD_error_memory_allocation:
    case ZSTD_error_frameParameter_windowTooLarge:
      return kNoMemory;
    default:
      return kDamaged;
  }
}

int ZstdDecoder::DecodeWhole(const char* p, size_t n, char* pOut, size_t nRoom, size_t& nMade,
                             int& nStreams) {
  nMade = 0;
  nStreams = 0;
  if (n == 0) return -1;
  if (m_pContext == nullptr) m_pContext = ZSTD_createDCtx();
  if (m_pContext == nullptr) return -1;
  // Every frame must be whole: libzstd would take a last frame cut short
  // for an error too, but say so only through its result.
  const size_t rc = ZSTD_decompressDCtx(m_pContext, pOut, nRoom, p, n);
  if (ZSTD_isError(rc)) return -1;
  nMade = rc;
  // The piece begins with a frame (FindStart): at least one.
  nStreams = 1;
  return 0;
}

StreamDecoder* ZstdDecoder::NewDecoder() const { return new (std::nothrow) ZstdDecoder(); }

size_t ZstdDecoder::FindStart(const char* p, size_t n) const {
  static const unsigned char kMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
  const size_t nNeed = StartBytes();
  for (size_t i = 0; i + nNeed <= n;) {
    // Searches only offsets that leave StartBytes() bytes: with n = 10 and i = 0 it covers 0 to 5,
    // so q[4] is at most offset 9.
    const void* pAt = memchr(p + i, kMagic[0], n - nNeed + 1 - i);
    if (pAt == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(pAt) - p);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(p + i);
    if (memcmp(q, kMagic, 4) == 0 && (q[4] & 0x08) == 0) return i;
    ++i;
  }
  return n;
}
