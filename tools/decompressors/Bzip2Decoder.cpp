/*
 * Wraps one libbz2 decompression stream and finds where bzip2 streams begin in a buffer. Begin
 * opens the stream, Step moves it on by as much input and output as it is given, and reaching its
 * end closes it, so a further stream needs another Begin. FindStart uses none of that state.
 */
#include "tools/decompressors/Bzip2Decoder.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <new>

Bzip2Decoder::Bzip2Decoder() : m_bOpen(false) { memset(&m_stream, 0, sizeof m_stream); }

Bzip2Decoder::~Bzip2Decoder() { End(); }

void Bzip2Decoder::End() {
  if (m_bOpen) BZ2_bzDecompressEnd(&m_stream);
  m_bOpen = false;
}

int Bzip2Decoder::Begin() {
  End();
  memset(&m_stream, 0, sizeof m_stream);
  if (BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK) return -1;
  m_bOpen = true;
  return 0;
}

int Bzip2Decoder::Step(const char* pIn, size_t nIn, size_t& nUsed, char* pOut, size_t nOut,
                       size_t& nMade) {
  // libbz2 counts in unsigned int.
  const unsigned nInNow = static_cast<unsigned>(std::min<size_t>(nIn, UINT_MAX));
  const unsigned nOutNow = static_cast<unsigned>(std::min<size_t>(nOut, UINT_MAX));
  m_stream.next_in = const_cast<char*>(pIn);
  m_stream.avail_in = nInNow;
  m_stream.next_out = pOut;
  m_stream.avail_out = nOutNow;
  const int rc = BZ2_bzDecompress(&m_stream);
  // libbz2 lowers both counts as it works, so the differences are the bytes consumed and produced,
  // set even when rc is an error.
  nUsed = nInNow - m_stream.avail_in;
  nMade = nOutNow - m_stream.avail_out;
  switch (rc) {
    case BZ_OK:
      return kGoOn;
    case BZ_STREAM_END:
      End();
      return kStreamEnd;
    case BZ_DATA_ERROR_MAGIC:
      return kNotFormat;
    case BZ_MEM_ERROR:
      return kNoMemory;
    default:
      return kDamaged;
  }
}

StreamDecoder* Bzip2Decoder::NewDecoder() const { return new (std::nothrow) Bzip2Decoder(); }

size_t Bzip2Decoder::FindStart(const char* p, size_t n) const {
  static const char kBlock[] = "1AY&SY";
  static const char kEnd[] = "\x17\x72\x45\x38\x50\x90";
  const size_t nNeed = StartBytes();
  for (size_t i = 0; i + nNeed <= n;) {
    // Only offsets with 10 bytes left are searched: for n = 12 memchr covers 0 to 2, so q[9] stays
    // inside the buffer.
    const void* pAt = memchr(p + i, 'B', n - nNeed + 1 - i);
    if (pAt == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(pAt) - p);
    const char* q = p + i;
    if (q[1] == 'Z' && q[2] == 'h' && q[3] >= '1' && q[3] <= '9' &&
        (memcmp(q + 4, kBlock, 6) == 0 || memcmp(q + 4, kEnd, 6) == 0)) {
      return i;
    }
    ++i;
  }
  return n;
}
