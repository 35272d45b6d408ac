#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Descriptor.h"
#include "launcher/Extraction.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "package/PackageFormat.h"
#include "package/sha256.h"

namespace {

const char kSelfExe[] = "/proc/self/exe";

// Reads up to nSize bytes; returns the number read (errno tells why it is
// short).
int ReadAll(int fd, char* pData, int nSize) {
  int nDone = 0;
  while (nDone < nSize) {
    ssize_t n = read(fd, pData + nDone, static_cast<size_t>(nSize - nDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nDone += static_cast<int>(n);
  }
  return nDone;
}

// Both buffers, before the command line is looked at. Impossible sizes get
// no allocation; CheckPackage refuses them.
void AllocatePieces(Extraction& x) {
  const bool bSizesValid =
      x.nArchiveSize >= 0 && x.nDecompressorSize >= 0 &&
      static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize <= 0x7fffffffLL;
  if (!bSizesValid) return;
  x.pArchive = new (std::nothrow) char[x.nArchiveSize > 0 ? x.nArchiveSize : 1];
  x.pDecompressor = new (std::nothrow) char[x.nDecompressorSize > 0 ? x.nDecompressorSize : 1];
}

void CheckPackage(Extraction& x, bool bHaveDigests) {
  if (!bHaveDigests) x.FailDamaged("its launcher record is not valid");
  if (x.nArchiveSize < 0 || x.nDecompressorSize < 0 ||
      static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize > 0x7fffffffLL) {
    char szWhy[128];
    snprintf(szWhy, sizeof szWhy, "its recorded sizes %d and %d are impossible", x.nArchiveSize,
             x.nDecompressorSize);
    x.FailDamaged(szWhy);
  }
  if (x.pArchive == nullptr || x.pDecompressor == nullptr) {
    x.Fail(ENOMEM, "cannot allocate %lld bytes",
           static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize);
  }
}

// Reads both pieces into their buffers from the tail of the package file
// fd (opened by Stage1::OpenOwnFile; -1 with errno set when it could not
// be), printing the short-read message for a piece that does not come
// whole. Closes fd.
void ReadPieces(Extraction& x, int fd) {
  if (fd < 0) x.Fail(errno, "cannot open the installer package");
  struct stat st;
  const long long nContents = static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize;
  if (fstat(fd, &st) == 0 && static_cast<long long>(st.st_size) < nContents) {
    char szWhy[160];
    snprintf(szWhy, sizeof szWhy, "it holds %lld bytes, fewer than the %lld it must carry",
             static_cast<long long>(st.st_size), nContents);
    x.FailDamaged(szWhy);
  }

  if (x.nDecompressorSize != 0) {
    int nRead = -1;
    if (lseek(fd, -static_cast<off_t>(nContents), SEEK_END) >= 0) {
      nRead = ReadAll(fd, x.pDecompressor, x.nDecompressorSize);
    }
    x.nDecompressorRead = nRead < 0 ? 0 : nRead;
    if (nRead < x.nDecompressorSize) {
      x.nExtractStatus = -1;
      x.Say("\nError: short read (%d/%d bytes) (%s)\n", x.nDecompressorRead, x.nDecompressorSize,
            strerror(errno));
    }
  }

  int nRead = -1;
  if (lseek(fd, -static_cast<off_t>(x.nArchiveSize), SEEK_END) >= 0) {
    nRead = ReadAll(fd, x.pArchive, x.nArchiveSize);
  }
  const int nReadErrno = errno;
  close(fd);
  x.nArchiveRead = nRead < 0 ? 0 : nRead;
  if (nRead < x.nArchiveSize) {
    x.nExtractStatus = -1;
    x.Say("\nError: short read (%d/%d bytes) (%s)\n", x.nArchiveRead, x.nArchiveSize,
          strerror(nReadErrno));
  }
}

// Nothing is written, removed or created before both pieces are known to
// be the ones the package was built with.
void VerifyPieces(Extraction& x, const unsigned char* pDecompressorDigest,
                  const unsigned char* pArchiveDigest) {
  if (x.nDecompressorRead < x.nDecompressorSize) {
    x.FailDamaged("its decompressor image cannot be read whole");
  }
  if (x.nArchiveRead < x.nArchiveSize) x.FailDamaged("its payload archive cannot be read whole");
  uint8_t digest[kSha256Size];
  OV_sha256_data(x.pDecompressor, static_cast<size_t>(x.nDecompressorSize), digest);
  if (memcmp(digest, pDecompressorDigest, kSha256Size) != 0) {
    x.FailDamaged("its decompressor image does not match the SHA-256 digest recorded in it");
  }
  OV_sha256_data(x.pArchive, static_cast<size_t>(x.nArchiveSize), digest);
  if (memcmp(digest, pArchiveDigest, kSha256Size) != 0) {
    x.FailDamaged("its payload archive does not match the SHA-256 digest recorded in it");
  }
}

}  // namespace

void Extraction::Say(const char* szFormat, ...) const {
  if (bSilent) return;
  va_list ap;
  va_start(ap, szFormat);
  vprintf(szFormat, ap);
  va_end(ap);
  fflush(nullptr);
}

void Extraction::Fail(int nErrno, const char* szFormat, ...) {
  char szText[2 * kTextSize];
  va_list ap;
  va_start(ap, szFormat);
  vsnprintf(szText, sizeof szText, szFormat, ap);
  va_end(ap);
  char szMessage[sizeof szText + 160];
  if (nErrno != 0) {
    snprintf(szMessage, sizeof szMessage, "\nError: %s (%s)\n", szText, strerror(nErrno));
  } else {
    snprintf(szMessage, sizeof szMessage, "\nError: %s\n", szText);
  }
  pStage1->Bail(-1, szMessage);
  exit(-1);  // Bail does not return; the compiler cannot see through the virtual call
}

void Extraction::FailDamaged(const char* szWhy) {
  Fail(0, "the installer package is damaged: %s. Download it again.", szWhy);
}

// Further interruptions wait until the clean-up is done.
void Extraction::CheckInterrupted() {
  const int nSignal = ShellCommand::Interruption();
  if (nSignal == 0) return;
  ShellCommand::EndAll();
  if (bImageWritten) unlink(kExtractTmp);
  if (bWorkDirTouched) {
    char szCmd[kTextSize];
    snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
    ShellCommand::Run(szCmd);
  }
  Say("\n");
  exit(128 + nSignal);
}

// Twenty chunks or so into fd, a dot before each. Returns 0, or the errno
// of the write that failed.
int FeedChunks(Extraction& x, int fd) {
  int nChunkSize = 0, nChunks = 0, nLastChunk = 0;
  Stage1::PlanChunks(x.nArchiveSize, x.nArchiveRead, nChunkSize, nChunks, nLastChunk);
  for (int k = 0; k < nChunks; ++k) {
    x.CheckInterrupted();
    x.Say(".");
    const int nLength = k == nChunks - 1 ? nLastChunk : nChunkSize;
    if (Descriptor::WriteAll(fd, x.pArchive + static_cast<long long>(k) * nChunkSize,
                             static_cast<size_t>(nLength)) != 0) {
      return errno;
    }
  }
  return 0;
}

void Stage1::PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                        int& nLastChunk) {
  nChunkSize = nArchiveSize / 20;
  if (nChunkSize < 1) nChunkSize = 1;
  if (nRead <= 0) {
    nChunks = 0;
    nLastChunk = 0;
    return;
  }
  nChunks = static_cast<int>((static_cast<long long>(nRead) + nChunkSize - 1) / nChunkSize);
  nLastChunk = nRead - (nChunks - 1) * nChunkSize;
}

int Stage1::OpenOwnFile(const char* szArgv0) {
  // Without a "/", argv[0] names no path: the package was found through the
  // search path, and a file of that name in the current directory is some
  // other file.
  if (szArgv0 != nullptr && strchr(szArgv0, '/') != nullptr) {
    const int fd = open(szArgv0, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return open(kSelfExe, O_RDONLY | O_CLOEXEC);
}

void Stage1::Main(int nArchiveSize, int nDecompressorSize, const char* szArchiveType, int argc,
                  char** argv) {
  Extraction x;
  x.pStage1 = this;
  x.nArchiveSize = nArchiveSize;
  x.nDecompressorSize = nDecompressorSize;
  AllocatePieces(x);

  ParseCmdLine(argc, argv);
  x.bSilent = (m_nFlags & kSilent) != 0;
  CheckPackage(x, m_bHaveDigests != 0);
  ShellCommand::CatchBrokenPipe();

  x.Say("Extracting files for Orvex installation...");
  LockCurrentDirectory(x);
  ReadPieces(x, OpenOwnFile(argc > 0 ? argv[0] : nullptr));
  VerifyPieces(x, m_abDecompressorDigest, m_abArchiveDigest);

  ShellCommand::CatchInterruptions();
  WriteImage(x);
  x.CheckInterrupted();
  RecreateWorkDir(x);
  BuildCommand(x, szArchiveType);
  Unpack(x);
  x.Say("\n");
  x.CheckInterrupted();
  ShellCommand::RestoreInterruptions();

  RunSecondStage(argc, argv);
  exit(x.nExtractStatus);
}
