/*
 * Decodes compressed input in order through a StreamDecoder and turns each outcome into an exit
 * status with its message. Run feeds every read to Take, which steps the decoder and writes out
 * what each step gives; Judge words a failed step, and End decides whether the input stopped at a
 * stream's end. The stream count and the in-stream flag carry over between Take calls, so a stream
 * may span several buffers.
 */
#include "tools/decompressors/SerialDecoding.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sys/Descriptor.h"

namespace {

// Large enough for few system calls, small enough for any machine.
char g_abIn[1 << 18];
char g_abOut[1 << 18];

}  // namespace

SerialDecoding::SerialDecoding(StreamDecoder& decoder, int outFd, const char* szProgram)
    : m_decoder(decoder),
      m_outFd(outFd),
      m_szProgram(szProgram),
      m_nStreams(0),
      m_bInStream(false) {}

int SerialDecoding::Fail(int nStatus, const char* szProgram, const char* szFormat, ...) {
  fprintf(stderr, "%s: ", szProgram);
  va_list ap;
  va_start(ap, szFormat);
  vfprintf(stderr, szFormat, ap);
  va_end(ap);
  fputc('\n', stderr);
  return nStatus;
}

int SerialDecoding::Take(const char* p, size_t n) {
  // A step that filled the output buffer may hold more output back.
  bool bFull = false;
  while (n > 0 || bFull) {
    // Begin waits until bytes follow, so input that stops exactly at a stream's end leaves
    // m_bInStream false and End accepts it.
    if (!m_bInStream && m_decoder.Begin() != 0) return Judge(StreamDecoder::kNoMemory);
    m_bInStream = true;
    size_t nUsed = 0;
    size_t nMade = 0;
    int rc = m_decoder.Step(p, n, nUsed, g_abOut, sizeof g_abOut, nMade);
    p += nUsed;
    n -= nUsed;
    // Written before rc is looked at, so what a step decoded ahead of a failure still goes out.
    if (nMade > 0 && Descriptor::WriteAll(m_outFd, g_abOut, nMade) != 0) {
      return Fail(1, m_szProgram, "cannot write the decompressed data (%s)", strerror(errno));
    }
    // With n at 0, a step that made all 262144 bytes gets another call without input; if that
    // gives nothing, the loop ends and Take returns kTaken.
    bFull = nMade == sizeof g_abOut;
    // A step that neither takes nor gives would never end.
    if (rc == StreamDecoder::kGoOn && nUsed == 0 && nMade == 0 && n > 0) {
      rc = StreamDecoder::kDamaged;
    }
    if (rc == StreamDecoder::kStreamEnd) {
      m_bInStream = false;
      // The stream has handed out everything. Left true with n at 0, this would begin another
      // stream, and End would report data ending early.
      bFull = false;
      ++m_nStreams;
    } else if (rc != StreamDecoder::kGoOn) {
      return Judge(rc);
    }
  }
  return kTaken;
}

int SerialDecoding::Judge(int rc) {
  const char* szFormat = m_decoder.FormatName();
  const int nDamaged = m_decoder.DamagedStatus();
  if (rc == StreamDecoder::kNoMemory) {
    return Fail(1, m_szProgram, "not enough memory to decode the %s data", szFormat);
  }
  if (rc != StreamDecoder::kNotFormat) {
    return Fail(nDamaged, m_szProgram, "the %s data is damaged", szFormat);
  }
  // Streams added through AddStreams count too, so foreign bytes after them are trailing bytes,
  // not a wrong format.
  if (m_nStreams == 0) return Fail(nDamaged, m_szProgram, "the input is not %s data", szFormat);
  if (!m_decoder.IgnoresTrailingBytes()) {
    return Fail(nDamaged, m_szProgram, "the input goes on after the end of the %s data", szFormat);
  }
  fprintf(stderr, "%s: warning: bytes after the end of the %s data ignored\n", m_szProgram,
          szFormat);
  return 0;
}

int SerialDecoding::End() {
  const char* szFormat = m_decoder.FormatName();
  if (m_bInStream) {
    return Fail(m_decoder.DamagedStatus(), m_szProgram, "the %s data ends early", szFormat);
  }
  if (m_nStreams == 0) {
    return Fail(m_decoder.DamagedStatus(), m_szProgram, "the input holds no %s data", szFormat);
  }
  return 0;
}

int SerialDecoding::Run(int inFd) {
  for (;;) {
    const ssize_t nRead = read(inFd, g_abIn, sizeof g_abIn);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0) {
      return Fail(1, m_szProgram, "cannot read the compressed data (%s)", strerror(errno));
    }
    if (nRead == 0) break;
    const int rc = Take(g_abIn, static_cast<size_t>(nRead));
    if (rc == 0) {
      // Read what is left and forget it, so that whoever writes the input
      // is not cut off.
      for (;;) {
        const ssize_t n = read(inFd, g_abIn, sizeof g_abIn);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
      }
    }
    if (rc != kTaken) return rc;
  }
  return End();
}
