#include "tools/decompressors/DecompressorProgram.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/Descriptor.h"

namespace {

// Large enough for few system calls, small enough for any machine. Static:
// one program decodes one input.
char g_abIn[1 << 18];
char g_abOut[1 << 18];

__attribute__((format(printf, 3, 4))) int Fail(int nStatus, const char* szProgram,
                                               const char* szFormat, ...) {
  fprintf(stderr, "%s: ", szProgram);
  va_list ap;
  va_start(ap, szFormat);
  vfprintf(stderr, szFormat, ap);
  va_end(ap);
  fputc('\n', stderr);
  return nStatus;
}

// Reads what is left of fd and forgets it, so that whoever writes the input
// is not cut off.
void Drain(int fd) {
  for (;;) {
    const ssize_t n = read(fd, g_abIn, sizeof g_abIn);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

const char* BaseName(const char* szPath) {
  const char* pSlash = strrchr(szPath, '/');
  return pSlash != nullptr ? pSlash + 1 : szPath;
}

// 1 when the words after argv[0] ask for decompressing to standard output:
// -d and -c, together or apart, or their long names.
int WantsDecompressToStdout(int argc, char** argv) {
  bool bDecompress = false;
  bool bStdout = false;
  for (int i = 1; i < argc; ++i) {
    const char* szArg = argv[i];
    if (strcmp(szArg, "--decompress") == 0) {
      bDecompress = true;
    } else if (strcmp(szArg, "--stdout") == 0) {
      bStdout = true;
    } else if (szArg[0] == '-' && szArg[1] != '\0' && szArg[1] != '-') {
      for (const char* p = szArg + 1; *p != '\0'; ++p) {
        if (*p == 'd') {
          bDecompress = true;
        } else if (*p == 'c') {
          bStdout = true;
        } else {
          return 0;
        }
      }
    } else {
      return 0;
    }
  }
  return bDecompress && bStdout ? 1 : 0;
}

// One input being decoded: where it stands between reads.
struct Decoding {
  enum { kTaken = -1 };

  StreamDecoder& decoder;
  int inFd;
  int outFd;
  const char* szProgram;
  int nStreams;    // whole streams decoded
  bool bInStream;  // a stream has begun and not ended

  // Decodes the n bytes at p, writing out what they give. Returns kTaken
  // when all of them were taken in, else the exit status to end with (0
  // after bytes past the last stream that the format ignores).
  int Take(const char* p, size_t n) {
    // A step that filled the output buffer may hold more output back.
    bool bFull = false;
    while (n > 0 || bFull) {
      if (!bInStream && decoder.Begin() != 0) return Judge(StreamDecoder::kNoMemory);
      bInStream = true;
      size_t nUsed = 0;
      size_t nMade = 0;
      int rc = decoder.Step(p, n, nUsed, g_abOut, sizeof g_abOut, nMade);
      p += nUsed;
      n -= nUsed;
      if (nMade > 0 && Descriptor::WriteAll(outFd, g_abOut, nMade) != 0) {
        return Fail(1, szProgram, "cannot write the decompressed data (%s)", strerror(errno));
      }
      bFull = nMade == sizeof g_abOut;
      // A step that neither takes nor gives would never end.
      if (rc == StreamDecoder::kGoOn && nUsed == 0 && nMade == 0 && n > 0) {
        rc = StreamDecoder::kDamaged;
      }
      if (rc == StreamDecoder::kStreamEnd) {
        bInStream = false;
        bFull = false;
        ++nStreams;
      } else if (rc != StreamDecoder::kGoOn) {
        return Judge(rc);
      }
    }
    return kTaken;
  }

  // The exit status for a step's failure rc, with its message.
  int Judge(int rc) {
    const char* szFormat = decoder.FormatName();
    const int nDamaged = decoder.DamagedStatus();
    if (rc == StreamDecoder::kNoMemory) {
      return Fail(1, szProgram, "not enough memory to decode the %s data", szFormat);
    }
    if (rc != StreamDecoder::kNotFormat) {
      return Fail(nDamaged, szProgram, "the %s data is damaged", szFormat);
    }
    if (nStreams == 0) return Fail(nDamaged, szProgram, "the input is not %s data", szFormat);
    if (!decoder.IgnoresTrailingBytes()) {
      return Fail(nDamaged, szProgram, "the input goes on after the end of the %s data", szFormat);
    }
    fprintf(stderr, "%s: warning: bytes after the end of the %s data ignored\n", szProgram,
            szFormat);
    Drain(inFd);
    return 0;
  }
};

}  // namespace

int DecompressorProgram::Main(int argc, char** argv, StreamDecoder& decoder) {
  const char* szProgram = argc > 0 && argv[0] != nullptr ? BaseName(argv[0]) : decoder.FormatName();
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf("Usage: %s -dc\nDecompresses %s data from standard input to standard output.\n",
           szProgram, decoder.FormatName());
    return 0;
  }
  if (!WantsDecompressToStdout(argc, argv)) {
    return Fail(1, szProgram,
                "usage: %s -dc (decompresses %s data from standard input to "
                "standard output)",
                szProgram, decoder.FormatName());
  }
  if (isatty(STDIN_FILENO)) {
    return Fail(1, szProgram, "compressed data is not read from a terminal");
  }
  return Decode(STDIN_FILENO, STDOUT_FILENO, decoder, szProgram);
}

int DecompressorProgram::Decode(int inFd, int outFd, StreamDecoder& decoder,
                                const char* szProgram) {
  Decoding d = {decoder, inFd, outFd, szProgram, 0, false};
  for (;;) {
    const ssize_t nRead = read(inFd, g_abIn, sizeof g_abIn);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0) {
      return Fail(1, szProgram, "cannot read the compressed data (%s)", strerror(errno));
    }
    if (nRead == 0) break;
    const int rc = d.Take(g_abIn, static_cast<size_t>(nRead));
    if (rc != Decoding::kTaken) return rc;
  }
  const char* szFormat = decoder.FormatName();
  if (d.bInStream)
    return Fail(decoder.DamagedStatus(), szProgram, "the %s data ends early", szFormat);
  if (d.nStreams == 0) {
    return Fail(decoder.DamagedStatus(), szProgram, "the input holds no %s data", szFormat);
  }
  return 0;
}
