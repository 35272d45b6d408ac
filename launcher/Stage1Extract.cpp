#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "launcher/Stage1.h"

namespace {

const int kTextSize = 1024;
const char kArchiver[] = "tar";
const char kArchiverFlags[] = "xf";
const char kExtractTmp[] = "xxextract.tmp";
const char kZipName[] = "mxarchive.zip";
const char kSelfExe[] = "/proc/self/exe";

// The pipe commands run "<decompress> | (cd <dir>; tar xf -)" and fail when
// either side fails: a pipeline's own status is only that of its last
// command, and tar may accept a stream cut short at a header boundary. Each
// side that fails writes a note to fd 3, whose text the command substitution
// collects, while fd 4 keeps the real standard output for tar.
const char kPipeTemplate[] =
    "{ s=$( { { %s || echo 1 >&3; } | { (cd %s; %s %s -) || echo 1 >&3; }; } 3>&1 >&4 ); } "
    "4>&1; test -z \"$s\"";
// The zip command keeps the unzip step's status past the removal of the file.
const char kZipTemplate[] = "cd %s; %s %s; s=$?; rm -f %s; exit $s\n";

// Prints unless silent, and flushes every output stream.
__attribute__((format(printf, 2, 3))) void Say(bool bSilent, const char* szFormat, ...) {
  if (bSilent) return;
  va_list ap;
  va_start(ap, szFormat);
  vprintf(szFormat, ap);
  va_end(ap);
  fflush(nullptr);
}

void OnBrokenPipe(int) {}

// A write into the pipe of a decompressor that died early must fail with
// EPIPE rather than end the launcher. The signal is caught, not ignored: a
// caught signal reverts to its default in every program that this process
// starts, so the unpack commands and the second stage see SIGPIPE as usual.
void CatchBrokenPipe() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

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

// Writes sz into out quoted for the shell: in single quotes, each single
// quote as '\''. Returns 0, or -1 when it does not fit in nOut bytes.
int QuoteForShell(const char* sz, char* out, size_t nOut) {
  size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 >= nOut) return false;
    out[n++] = c;
    return true;
  };
  if (!put('\'')) return -1;
  for (const char* p = sz; *p != '\0'; ++p) {
    if (*p == '\'') {
      if (!put('\'') || !put('\\') || !put('\'') || !put('\'')) return -1;
    } else if (!put(*p)) {
      return -1;
    }
  }
  if (!put('\'')) return -1;
  out[n] = '\0';
  return 0;
}

// "exit status N" or "killed by signal N" for a wait status.
void DescribeStatus(int nStatus, char* out, size_t nOut) {
  if (nStatus == -1) {
    snprintf(out, nOut, "%s", strerror(errno));
  } else if (WIFEXITED(nStatus)) {
    snprintf(out, nOut, "exit status %d", WEXITSTATUS(nStatus));
  } else if (WIFSIGNALED(nStatus)) {
    snprintf(out, nOut, "killed by signal %d", WTERMSIG(nStatus));
  } else {
    snprintf(out, nOut, "wait status %d", nStatus);
  }
}

}  // namespace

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
  if (szArgv0 != nullptr) {
    int fd = open(szArgv0, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  // Found through the search path, argv[0] holds only the name.
  return open(kSelfExe, O_RDONLY | O_CLOEXEC);
}

void Stage1::Main(int nArchiveSize, int nDecompressorSize, const char* szArchiveType, int argc,
                  const char* const* argv) {
  char szMessage[2 * kTextSize + 128];
  char szCurrentDir[kTextSize];
  char szDecompressorCmd[kTextSize];
  char szUnpackCmd[kTextSize];
  int nExtractStatus = 0;

  // A negative size or a sum past the signed 32-bit range cannot be a
  // package's; no allocation is tried then.
  const bool bSizesValid = nArchiveSize >= 0 && nDecompressorSize >= 0 &&
                           static_cast<long long>(nArchiveSize) + nDecompressorSize <= 0x7fffffffLL;
  char* pArchive = nullptr;
  char* pDecompressor = nullptr;
  if (bSizesValid) {
    pArchive = new (std::nothrow) char[nArchiveSize > 0 ? nArchiveSize : 1];
    pDecompressor = new (std::nothrow) char[nDecompressorSize > 0 ? nDecompressorSize : 1];
  }
  szDecompressorCmd[0] = '\0';

  ParseCmdLine(argc, argv);
  const bool bSilent = (m_nFlags & kSilent) != 0;

  if (!bSizesValid) {
    snprintf(szMessage, sizeof szMessage,
             "\nError: the installer package is damaged (sizes %d and %d)\n", nArchiveSize,
             nDecompressorSize);
    Bail(-1, szMessage);
  }
  if (pArchive == nullptr || pDecompressor == nullptr) {
    snprintf(szMessage, sizeof szMessage, "\nError: cannot allocate %lld bytes (%s)\n",
             static_cast<long long>(nArchiveSize) + nDecompressorSize, strerror(ENOMEM));
    Bail(-1, szMessage);
  }
  CatchBrokenPipe();

  Say(bSilent, "Extracting files for Orvex installation...");

  int fd = OpenOwnFile(argc > 0 ? argv[0] : nullptr);
  if (fd < 0) {
    snprintf(szMessage, sizeof szMessage, "\nError: cannot open the installer package (%s)\n",
             strerror(errno));
    Bail(-1, szMessage);
  }
  struct stat st;
  const long long nContents = static_cast<long long>(nArchiveSize) + nDecompressorSize;
  if (fstat(fd, &st) == 0 && static_cast<long long>(st.st_size) < nContents) {
    snprintf(szMessage, sizeof szMessage,
             "\nError: the installer package is damaged: it holds %lld bytes, fewer than the "
             "%lld it must carry\n",
             static_cast<long long>(st.st_size), nContents);
    Bail(-1, szMessage);
  }

  if (nDecompressorSize != 0) {
    int nRead = -1;
    if (lseek(fd, -static_cast<off_t>(nContents), SEEK_END) >= 0) {
      nRead = ReadAll(fd, pDecompressor, nDecompressorSize);
    }
    if (nRead < nDecompressorSize) {
      nExtractStatus = -1;
      Say(bSilent, "\nError: short read (%d/%d bytes) (%s)\n", nRead < 0 ? 0 : nRead,
          nDecompressorSize, strerror(errno));
    }

    // Whatever lies at the name goes first, a planted link included; the
    // image is then created only where nothing is, and never through a link.
    unlink(kExtractTmp);
    int ofd = open(kExtractTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (ofd < 0) {
      snprintf(szMessage, sizeof szMessage, "\nError: cannot create %s (%s)\n", kExtractTmp,
               strerror(errno));
      Bail(-1, szMessage);
    }
    // Only the bytes that were read go out.
    if (WriteAll(ofd, pDecompressor, nRead < 0 ? 0 : nRead) != 0 || close(ofd) != 0) {
      snprintf(szMessage, sizeof szMessage, "\nError: cannot write %s (%s)\n", kExtractTmp,
               strerror(errno));
      Bail(-1, szMessage);
    }
    chmod(kExtractTmp, 0755);

    memset(szCurrentDir, 0, sizeof szCurrentDir);
    if (getcwd(szCurrentDir, sizeof szCurrentDir - 1) == nullptr) {
      snprintf(szMessage, sizeof szMessage, "\nError: cannot read the current directory (%s)\n",
               strerror(errno));
      Bail(-1, szMessage);
    }
    char szImagePath[kTextSize + sizeof kExtractTmp + 1];
    snprintf(szImagePath, sizeof szImagePath, "%s/%s", szCurrentDir, kExtractTmp);
    if (QuoteForShell(szImagePath, szDecompressorCmd, sizeof szDecompressorCmd) != 0) {
      Bail(-1, "\nError: the path of the current directory is too long\n");
    }
  }

  int nRead = -1;
  if (lseek(fd, -static_cast<off_t>(nArchiveSize), SEEK_END) >= 0) {
    nRead = ReadAll(fd, pArchive, nArchiveSize);
  }
  int nReadErrno = errno;
  close(fd);
  if (nRead < nArchiveSize) {
    nExtractStatus = -1;
    Say(bSilent, "\nError: short read (%d/%d bytes) (%s)\n", nRead < 0 ? 0 : nRead, nArchiveSize,
        strerror(nReadErrno));
  }
  if (nRead < 0) nRead = 0;

  snprintf(szUnpackCmd, sizeof szUnpackCmd, "rm -rf %s", g_szTmpDir);
  fflush(nullptr);
  if (system(szUnpackCmd) == -1) {
    // Its result is not examined: mkdir below tells whether the way is free.
  }
  if (mkdir(g_szTmpDir, 0700) != 0) Bail(-1, "\nError: mkdir failed");
  if (chmod(g_szTmpDir, 0700) != 0) Bail(-1, "\nError: chmod failed");

  // The unpack command and the sink, by the archive type tag.
  bool bPipe = true;
  int nFitted = -1;
  if (strcmp(szArchiveType, "bz2") == 0) {
    char szDecompress[kTextSize];
    snprintf(szDecompress, sizeof szDecompress, "%s -dc", szDecompressorCmd);
    nFitted = snprintf(szUnpackCmd, sizeof szUnpackCmd, kPipeTemplate, szDecompress, g_szTmpDir,
                       kArchiver, kArchiverFlags);
  } else if (strcmp(szArchiveType, "tgz") == 0) {
    nFitted = snprintf(szUnpackCmd, sizeof szUnpackCmd, kPipeTemplate, "gunzip -c", g_szTmpDir,
                       kArchiver, kArchiverFlags);
  } else if (strcmp(szArchiveType, "tz") == 0) {
    nFitted = snprintf(szUnpackCmd, sizeof szUnpackCmd, kPipeTemplate, "uncompress", g_szTmpDir,
                       kArchiver, kArchiverFlags);
  } else if (strcmp(szArchiveType, "zip") == 0) {
    bPipe = false;
    nFitted = snprintf(szUnpackCmd, sizeof szUnpackCmd, kZipTemplate, g_szTmpDir, szDecompressorCmd,
                       kZipName, kZipName);
  } else {
    Bail(-1, "\nError: Internal error -- unknown archive type\n");
  }
  if (nFitted < 0 || nFitted >= static_cast<int>(sizeof szUnpackCmd)) {
    Bail(-1, "\nError: the path of the current directory is too long\n");
  }

  FILE* pPipe = nullptr;
  int nSink = -1;
  if (bPipe) {
    fflush(nullptr);
    pPipe = popen(szUnpackCmd, "w");
    if (pPipe == nullptr) {
      snprintf(szMessage, sizeof szMessage, "\nError: cannot start the unpack command (%s)\n",
               strerror(errno));
      Bail(-1, szMessage);
    }
    nSink = fileno(pPipe);
  } else {
    char szZipPath[kTextSize];
    snprintf(szZipPath, sizeof szZipPath, "%s/%s", g_szTmpDir, kZipName);
    nSink = open(szZipPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (nSink < 0) {
      snprintf(szMessage, sizeof szMessage, "\nError: cannot create %s (%s)\n", szZipPath,
               strerror(errno));
      Bail(-1, szMessage);
    }
  }

  // Twenty chunks or so, a dot before each; the last one ends at the bytes
  // that were read.
  int nChunkSize = 0, nChunks = 0, nLastChunk = 0;
  PlanChunks(nArchiveSize, nRead, nChunkSize, nChunks, nLastChunk);
  int nWriteErrno = 0;
  for (int k = 0; k < nChunks; ++k) {
    Say(bSilent, ".");
    const int nLength = k == nChunks - 1 ? nLastChunk : nChunkSize;
    if (WriteAll(nSink, pArchive + static_cast<long long>(k) * nChunkSize, nLength) != 0) {
      nWriteErrno = errno;
      break;
    }
  }

  // A decompressor that stops reading early is judged by its own status; any
  // other failed write spoils the unpacking.
  bool bFailed = nWriteErrno != 0 && nWriteErrno != EPIPE;
  char szWhy[128];
  if (bFailed) snprintf(szWhy, sizeof szWhy, "%s", strerror(nWriteErrno));
  int nStatus;
  if (bPipe) {
    nStatus = pclose(pPipe);
  } else {
    if (close(nSink) != 0 && !bFailed) {
      bFailed = true;
      snprintf(szWhy, sizeof szWhy, "%s", strerror(errno));
    }
    Say(bSilent, "\nDecompressing files... (please wait)\n");
    nStatus = bFailed ? 0 : system(szUnpackCmd);
  }
  if (!bFailed && !(nStatus != -1 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)) {
    bFailed = true;
    DescribeStatus(nStatus, szWhy, sizeof szWhy);
  }

  if (nDecompressorSize != 0) unlink(kExtractTmp);
  if (bFailed) {
    snprintf(szMessage, sizeof szMessage, "\nError: unpacking the payload archive failed (%s)\n",
             szWhy);
    Bail(-1, szMessage);
  }
  Say(bSilent, "\n");

  RunSecondStage(argc, argv);
  exit(nExtractStatus);
}
