#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
// The unpack command's pipe holds this much, so that it still has input
// while the launcher hashes a piece of the next chunk.
const int kPipeSize = 1 << 20;

// What a step of checking a chunk found.
enum { kHashedPiece, kShortRead, kMismatch };

// The buffers, before the command line is looked at: fixed sizes, whatever
// the package's. CheckPackage refuses a run without them.
void AllocateBuffers(Extraction& x) {
  x.pFeed = new (std::nothrow) char[kFeedBufferSize];
  x.pHash = new (std::nothrow) char[kHashBufferSize];
  x.pImageHead = new (std::nothrow) char[kImageHeadSize];
}

void CheckPackage(Extraction& x, bool bHaveLayout) {
  if (!bHaveLayout) x.FailDamaged("its launcher record is not valid");
  if (x.nArchiveSize < 0 || x.nDecompressorSize < 0 ||
      static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize > 0x7fffffffLL) {
    char szWhy[128];
    snprintf(szWhy, sizeof szWhy, "its recorded sizes %d and %d are impossible", x.nArchiveSize,
             x.nDecompressorSize);
    x.FailDamaged(szWhy);
  }
  if (x.pFeed == nullptr || x.pHash == nullptr || x.pImageHead == nullptr) {
    x.Fail(ENOMEM, "cannot allocate %d bytes", kFeedBufferSize + kHashBufferSize + kImageHeadSize);
  }
  Stage1::PlanChunks(x.nArchiveSize, x.nArchiveSize, x.nChunkSize, x.nChunks, x.nLastChunk);
}

// Where the pieces lie in the package file fd (opened by
// Stage1::OpenOwnFile; -1 with errno set when it could not be): at its end,
// wherever the launcher ends. A file shorter than the launcher and the two
// pieces was cut short. fd stays open for the reading.
void LocatePieces(Extraction& x, int fd) {
  if (fd < 0) x.Fail(errno, "cannot open the installer package");
  x.nPackageFd = fd;
  const off_t nEnd = lseek(fd, 0, SEEK_END);
  if (nEnd < 0) x.Fail(errno, "cannot read the installer package");
  const long long nContents = static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize;
  const long long nWhole = nContents + x.pLayout->nLauncherSize;
  struct stat st;
  const long long nSize = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : nEnd;
  if (nSize < nWhole) {
    x.Fail(0,
           "the installer package is incomplete (cut short): it holds %lld of its %lld bytes. "
           "Download it again.",
           nSize, nWhole);
  }
  x.nArchiveAt = static_cast<long long>(nEnd) - x.nArchiveSize;
  x.nDecompressorAt = x.nArchiveAt - x.nDecompressorSize;
}

void SayShortRead(const Extraction& x, long long nRead, int nSize, int nErrno) {
  x.Say("\nError: short read (%lld/%d bytes) (%s)\n", nRead, nSize, strerror(nErrno));
}

// Hashes the decompressor image from the package into digest, and keeps
// its head in x.pImageHead. Returns the number of bytes read: all of them,
// or fewer (errno set).
long long HashImage(Extraction& x, uint8_t digest[kSha256Size]) {
  OV_sha256_state state;
  OV_sha256_init(&state);
  long long nDone = 0;
  while (nDone < x.nDecompressorSize) {
    const size_t nPiece =
        static_cast<size_t>(std::min<long long>(kHashBufferSize, x.nDecompressorSize - nDone));
    const size_t nGot =
        Descriptor::ReadAt(x.nPackageFd, x.pHash, nPiece, x.nDecompressorAt + nDone);
    if (nDone == 0) {
      x.nImageHead = static_cast<int>(std::min<size_t>(nGot, kImageHeadSize));
      memcpy(x.pImageHead, x.pHash, static_cast<size_t>(x.nImageHead));
    }
    OV_sha256_append(&state, x.pHash, nGot);
    nDone += static_cast<long long>(nGot);
    if (nGot < nPiece) return nDone;
  }
  OV_sha256_finish(&state, digest);
  return nDone;
}

// Where chunk k starts in the archive, and its length.
long long ChunkStart(const Extraction& x, int k) {
  return static_cast<long long>(k) * x.nChunkSize;
}
int ChunkLength(const Extraction& x, int k) {
  return k == x.nChunks - 1 ? x.nLastChunk : x.nChunkSize;
}

// Hashes the next piece of chunk x.nChecked, and when that was its last,
// compares its digest with the recorded one. Returns kHashedPiece (the
// chunk goes on, or matched: x.nChecked moved on), kShortRead (errno set;
// *pRead is the number of archive bytes read from its start) or kMismatch.
// REQUIRES: x.nChecked < x.nChunks.
int HashPiece(Extraction& x, long long* pRead) {
  const int k = x.nChecked;
  const long long nStart = ChunkStart(x, k);
  const int nLength = ChunkLength(x, k);
  if (x.nHashed == 0) OV_sha256_init(&x.chunkState);
  const size_t nPiece =
      static_cast<size_t>(std::min<long long>(kHashBufferSize, nLength - x.nHashed));
  const size_t nGot =
      Descriptor::ReadAt(x.nPackageFd, x.pHash, nPiece, x.nArchiveAt + nStart + x.nHashed);
  OV_sha256_append(&x.chunkState, x.pHash, nGot);
  x.nHashed += static_cast<long long>(nGot);
  if (nGot < nPiece) {
    *pRead = nStart + x.nHashed;
    return kShortRead;
  }
  if (x.nHashed < nLength) return kHashedPiece;
  uint8_t digest[kSha256Size];
  OV_sha256_finish(&x.chunkState, digest);
  x.nHashed = 0;
  if (memcmp(digest, x.pLayout->abChunkDigests[k], kSha256Size) != 0) return kMismatch;
  ++x.nChecked;
  return kHashedPiece;
}

const char kArchiveShort[] = "its payload archive cannot be read whole";
const char kArchiveMismatch[] =
    "its payload archive does not match the SHA-256 digest recorded in it";
const char kImageMismatch[] =
    "its decompressor image does not match the SHA-256 digest recorded in it";

// What the checker reports of one chunk, in the order of the chunks.
struct Verdict {
  int32_t nResult;  // of HashPiece: kHashedPiece (the chunk matched), kShortRead or kMismatch
  int32_t nErrno;   // of a short read
  long long nRead;  // archive bytes read before a short read
};

// Nothing is written, removed or created before the decompressor image and
// the archive's first chunk are known to be the ones the package was built
// with. A piece that cannot be read whole gets the short-read message
// first, both pieces are tried, and the verdicts come in the order of the
// pieces.
void CheckHead(Extraction& x) {
  uint8_t abImage[kSha256Size] = {};
  const long long nImageRead = HashImage(x, abImage);
  if (nImageRead < x.nDecompressorSize) {
    x.nExtractStatus = -1;
    SayShortRead(x, nImageRead, x.nDecompressorSize, errno);
  }
  int nFirst = kHashedPiece;
  while (x.nChecked < 1 && x.nChunks > 0 && nFirst == kHashedPiece) {
    long long nRead = 0;
    nFirst = HashPiece(x, &nRead);
    if (nFirst == kShortRead) {
      x.nExtractStatus = -1;
      SayShortRead(x, nRead, x.nArchiveSize, errno);
    }
  }
  if (nImageRead < x.nDecompressorSize) {
    x.FailDamaged("its decompressor image cannot be read whole");
  }
  if (nFirst == kShortRead) x.FailDamaged(kArchiveShort);
  if (memcmp(abImage, x.pLayout->abDecompressorDigest, kSha256Size) != 0) {
    x.FailDamaged(kImageMismatch);
  }
  if (nFirst == kMismatch) x.FailDamaged(kArchiveMismatch);
}

// The checker: a child process that checks chunks 1, 2, ... in turn while
// the launcher feeds the ones before, and writes a Verdict of each into the
// launcher's x.nVerdictFd. It checks at most one chunk ahead of the one
// being fed (the launcher writes the number of each chunk it begins into
// x.nPermitFd), so that the chunk still lies in the page cache when it is
// read again. It holds no descriptor of the sink, and it dies with the
// launcher.
void StartChecker(Extraction& x, int fdSink) {
  if (x.nChecked >= x.nChunks) return;
  int verdicts[2], permits[2];
  if (pipe2(verdicts, O_CLOEXEC) != 0 || pipe2(permits, O_CLOEXEC) != 0) {
    x.RemoveWork();
    x.Fail(errno, "cannot check the payload archive");
  }
  const pid_t nLauncher = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    x.RemoveWork();
    x.Fail(errno, "cannot check the payload archive");
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != nLauncher) _exit(0);  // the launcher is gone already
    close(fdSink);
    close(verdicts[0]);
    close(permits[1]);
    int nAllowed = 1;  // the last chunk it may check now
    while (x.nChecked < x.nChunks) {
      while (x.nChecked > nAllowed) {
        int32_t k = 0;
        if (read(permits[0], &k, sizeof k) != static_cast<ssize_t>(sizeof k)) {
          if (errno == EINTR) continue;
          _exit(0);
        }
        nAllowed = k + 1;
      }
      Verdict v = {kHashedPiece, 0, 0};
      do {
        v.nResult = HashPiece(x, &v.nRead);
      } while (v.nResult == kHashedPiece && x.nHashed != 0);
      v.nErrno = errno;
      if (Descriptor::WriteAll(verdicts[1], reinterpret_cast<const char*>(&v), sizeof v) != 0 ||
          v.nResult != kHashedPiece) {
        _exit(0);
      }
    }
    _exit(0);
  }
  close(verdicts[1]);
  close(permits[0]);
  x.nChecker = pid;
  x.nVerdictFd = verdicts[0];
  x.nPermitFd = permits[1];
}

// Ends the checker and waits for it.
void StopChecker(Extraction& x) {
  if (x.nChecker <= 0) return;
  kill(x.nChecker, SIGKILL);
  while (waitpid(x.nChecker, nullptr, 0) < 0 && errno == EINTR) {
  }
  x.nChecker = 0;
  close(x.nVerdictFd);
  close(x.nPermitFd);
}

// Waits for the checker's verdict of chunk k and ends the run unless the
// chunk matched.
void AwaitVerdict(Extraction& x, int k) {
  Verdict v;
  ssize_t n;
  do {
    n = read(x.nVerdictFd, &v, sizeof v);
  } while (n < 0 && errno == EINTR);
  x.CheckInterrupted();
  if (n != static_cast<ssize_t>(sizeof v)) {
    x.RemoveWork();
    x.Fail(n < 0 ? errno : 0, "checking chunk %d of the payload archive failed", k + 1);
  }
  if (v.nResult == kShortRead) {
    SayShortRead(x, v.nRead, x.nArchiveSize, v.nErrno);
    x.FailDamagedLate(kArchiveShort);
  }
  if (v.nResult != kHashedPiece) x.FailDamagedLate(kArchiveMismatch);
  // Chunk k + 1 may be checked now.
  const int32_t nNext = k;
  if (Descriptor::WriteAll(x.nPermitFd, reinterpret_cast<const char*>(&nNext), sizeof nNext) != 0) {
    // The checker is done: it has checked every chunk.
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

void Extraction::FailDamagedLate(const char* szWhy) {
  RemoveWork();
  FailDamaged(szWhy);
}

void Extraction::RemoveWork() {
  if (nChecker > 0) kill(nChecker, SIGKILL);
  ShellCommand::EndAll();
  if (bImageWritten) unlink(kExtractTmp);
  if (bWorkDirTouched) {
    char szCmd[kTextSize];
    snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
    ShellCommand::Run(szCmd);
  }
}

// Further interruptions wait until the clean-up is done.
void Extraction::CheckInterrupted() {
  const int nSignal = ShellCommand::Interruption();
  if (nSignal == 0) return;
  RemoveWork();
  Say("\n");
  exit(128 + nSignal);
}

// Chunk k's bytes go in only once the chunk is checked whole; the checker
// checks chunk k + 1 meanwhile, on another processor where there is one.
int FeedChunks(Extraction& x, int fd) {
  fcntl(fd, F_SETPIPE_SZ, kPipeSize);  // a larger pipe where the system allows it
  StartChecker(x, fd);
  int nErrno = 0;
  for (int k = 0; k < x.nChunks && nErrno == 0; ++k) {
    if (k > 0) AwaitVerdict(x, k);  // chunk 0 was checked before anything was written
    x.CheckInterrupted();
    x.Say(".");
    const long long nStart = ChunkStart(x, k);
    const int nLength = ChunkLength(x, k);
    for (int nDone = 0; nDone < nLength && nErrno == 0;) {
      x.CheckInterrupted();
      const size_t nPiece = static_cast<size_t>(std::min(kFeedBufferSize, nLength - nDone));
      const size_t nGot =
          Descriptor::ReadAt(x.nPackageFd, x.pFeed, nPiece, x.nArchiveAt + nStart + nDone);
      if (nGot < nPiece) {
        SayShortRead(x, nStart + nDone + static_cast<long long>(nGot), x.nArchiveSize, errno);
        x.FailDamagedLate(kArchiveShort);
      }
      if (Descriptor::WriteAll(fd, x.pFeed, nPiece) != 0) nErrno = errno;
      nDone += static_cast<int>(nPiece);
    }
  }
  StopChecker(x);
  return nErrno;
}

int CopyImage(Extraction& x, int fd) {
  OV_sha256_state state;
  OV_sha256_init(&state);
  for (long long nDone = 0; nDone < x.nDecompressorSize;) {
    const size_t nPiece =
        static_cast<size_t>(std::min<long long>(kFeedBufferSize, x.nDecompressorSize - nDone));
    if (Descriptor::ReadAt(x.nPackageFd, x.pFeed, nPiece, x.nDecompressorAt + nDone) < nPiece) {
      x.FailDamagedLate("its decompressor image cannot be read whole");
    }
    OV_sha256_append(&state, x.pFeed, nPiece);
    if (Descriptor::WriteAll(fd, x.pFeed, nPiece) != 0) return -1;
    nDone += static_cast<long long>(nPiece);
  }
  uint8_t digest[kSha256Size];
  OV_sha256_finish(&state, digest);
  if (memcmp(digest, x.pLayout->abDecompressorDigest, kSha256Size) != 0) {
    x.FailDamagedLate(kImageMismatch);
  }
  return 0;
}

void Stage1::PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                        int& nLastChunk) {
  PackageFormat::PlanChunks(nArchiveSize, nRead, nChunkSize, nChunks, nLastChunk);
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
  x.pLayout = &m_layout;
  AllocateBuffers(x);

  ParseCmdLine(argc, argv);
  x.bSilent = (m_nFlags & kSilent) != 0;
  CheckPackage(x, m_bHaveLayout != 0);
  ShellCommand::CatchBrokenPipe();

  x.Say("Extracting files for Orvex installation...");
  LockCurrentDirectory(x);
  LocatePieces(x, OpenOwnFile(argc > 0 ? argv[0] : nullptr));
  CheckHead(x);

  ShellCommand::CatchInterruptions();
  WriteImage(x);
  x.CheckInterrupted();
  RecreateWorkDir(x);
  m_nWorkDirFd = x.nWorkDirFd;
  BuildCommand(x, szArchiveType);
  Unpack(x);
  x.Say("\n");
  x.CheckInterrupted();
  ShellCommand::RestoreInterruptions();

  RunSecondStage(argc, argv);
  // Nothing was installed: a failure, whoever reads the status.
  Bail(-1, nullptr);
  exit(-1);  // Bail does not return; the compiler cannot see through the virtual call
}
