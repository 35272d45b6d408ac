#include "tools/decompressors/DecompressorProgram.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tools/decompressors/ParallelDecoder.h"
#include "tools/decompressors/SerialDecoding.h"

namespace {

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

// The number of threads asked for in the environment, or 0.
int AskedThreads() {
  const char* sz = getenv(DecompressorProgram::kThreadsVariable);
  if (sz == nullptr || *sz == '\0' || strlen(sz) > 4 || strspn(sz, "0123456789") != strlen(sz)) {
    return 0;
  }
  return atoi(sz);
}

}  // namespace

int DecompressorProgram::Main(int argc, char** argv, StreamDecoder& decoder) {
  // The image runs as /proc/self/fd/N: it names itself by its format.
  const char* szProgram = decoder.FormatName();
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf(
        "Usage: %s -dc\nDecompresses %s data from standard input to standard output.\n"
        "%s=N decodes on N threads (default: every CPU it may use, at most %d).\n",
        szProgram, szProgram, kThreadsVariable, decoder.MostThreads());
    return 0;
  }
  if (!WantsDecompressToStdout(argc, argv)) {
    return SerialDecoding::Fail(1, szProgram,
                                "usage: %s -dc (decompresses %s data from standard input to "
                                "standard output)",
                                szProgram, szProgram);
  }
  if (isatty(STDIN_FILENO)) {
    return SerialDecoding::Fail(1, szProgram, "compressed data is not read from a terminal");
  }
  return Decode(STDIN_FILENO, STDOUT_FILENO, decoder,
                ParallelDecoder::Threads(AskedThreads(), decoder.MostThreads()));
}

int DecompressorProgram::Decode(int inFd, int outFd, StreamDecoder& decoder, int nThreads) {
  // Pipes of 1 MiB (the most a user may set) move the output in fewer,
  // larger steps. Nothing changes for files, or when the system refuses.
  fcntl(outFd, F_SETPIPE_SZ, 1 << 20);
  fcntl(inFd, F_SETPIPE_SZ, 1 << 20);
  if (nThreads >= 2) {
    return ParallelDecoder::Decode(inFd, outFd, decoder, nThreads, decoder.FormatName());
  }
  SerialDecoding serial(decoder, outFd, decoder.FormatName());
  return serial.Run(inFd);
}
