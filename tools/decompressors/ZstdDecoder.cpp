/*
 * Decodes zstd frames through one libzstd context, which Begin creates on first use and resets for
 * later frames; Step wraps the caller's buffers for a single library call and translates its
 * result.
 */
#include "tools/decompressors/ZstdDecoder.h"

#include <zstd_errors.h>

ZstdDecoder::ZstdDecoder() : m_pContext(nullptr) {}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(m_pContext); }

int ZstdDecoder::Begin() {
  if (m_pContext == nullptr) m_pContext = ZSTD_createDCtx();
  if (m_pContext == nullptr) return -1;
  return ZSTD_isError(ZSTD_DCtx_reset(m_pContext, ZSTD_reset_session_only)) ? -1 : 0;
}

int ZstdDecoder::Step(const char* pIn, size_t nIn, size_t& nUsed, char* pOut, size_t nOut,
                      size_t& nMade) {
  ZSTD_inBuffer in = {pIn, nIn, 0};
  ZSTD_outBuffer out = {pOut, nOut, 0};
  const size_t rc = ZSTD_decompressStream(m_pContext, &out, &in);
  nUsed = in.pos;
  nMade = out.pos;
  // Zero means a frame is decoded and flushed whole; another non-error value is only a hint for
  // the next input size.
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
