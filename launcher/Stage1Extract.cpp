#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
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

#include "common/Descriptor.h"
#include "launcher/PackageFormat.h"
#include "launcher/Stage1.h"
#include "launcher/sha256.h"

namespace {

const int kTextSize = 1024;
const char kArchiver[] = "tar";
const char kArchiverFlags[] = "xf";
const char kExtractTmp[] = "xxextract.tmp";
const char kZipName[] = "mxarchive.zip";
const char kSelfExe[] = "/proc/self/exe";
const char kShell[] = "/bin/sh";

// The unpack commands report the status of each step on descriptor 3 as
// "<step> <status>": step 1 is the decompressing one, step 2 tar. The
// shell's own status would tell only of the last command of a pipeline, and
// tar may accept a stream cut short at a header boundary. tar runs only once
// it is inside the work directory.
const int kReportFd = 3;
const char kPipeTemplate[] =
    "{ %s%s; echo \"1 $?\" >&3; } | { (cd %s && %s %s -); echo \"2 $?\" >&3; }";
// The zip command removes the zip file after the unzip step, and nothing
// at all when it cannot enter the work directory.
const char kZipTemplate[] = "cd %s || exit; %s%s %s; echo \"1 $?\" >&3; rm -f %s\n";

const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};

// Set by the handler of kInterruptions: the first signal that came.
volatile sig_atomic_t g_nInterrupt = 0;
// The process group of the shell command running now, or 0.
volatile sig_atomic_t g_nCommandGroup = 0;
// The process group of the last command started, for the clean-up.
pid_t g_nLastGroup = 0;

// One run of Main: what the steps share.
struct Extraction {
  Stage1* pStage1 = nullptr;
  bool bSilent = false;
  int nArchiveSize = 0;
  int nDecompressorSize = 0;
  char* pArchive = nullptr;
  char* pDecompressor = nullptr;
  int nArchiveRead = 0;
  int nDecompressorRead = 0;
  int nExtractStatus = 0;  // 0, or -1 after a short read
  const PackageTag* pTag = nullptr;
  bool bImageWritten = false;    // "xxextract.tmp" is ours to remove
  bool bWorkDirTouched = false;  // "./ovsetup" is ours to remove when interrupted
  char szDecompressorCmd[kTextSize] = {};
  char szUnpackCmd[kTextSize] = {};
};

// Prints unless silent, and flushes every output stream.
__attribute__((format(printf, 2, 3))) void Say(const Extraction& x, const char* szFormat, ...) {
  if (x.bSilent) return;
  va_list ap;
  va_start(ap, szFormat);
  vprintf(szFormat, ap);
  va_end(ap);
  fflush(nullptr);
}

// Ends the run through Bail(-1, ...) with "\nError: ", the formatted text,
// " (<system's message for nErrno>)" unless nErrno is 0, and a newline.
[[noreturn]] __attribute__((format(printf, 3, 4))) void Fail(Extraction& x, int nErrno,
                                                             const char* szFormat, ...) {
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
  x.pStage1->Bail(-1, szMessage);
  exit(-1);  // Bail does not return; the compiler cannot see through the virtual call
}

// The package cannot be trusted: say so and what to do about it.
[[noreturn]] void FailDamaged(Extraction& x, const char* szWhy) {
  Fail(x, 0, "the installer package is damaged: %s. Download it again.", szWhy);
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

// Only records the signal and ends the running command's processes; the
// launcher's own flow notices the record at its next step, when the pipe
// breaks or the wait returns, and cleans up there.
void OnInterrupt(int nSignal) {
  if (g_nInterrupt == 0) g_nInterrupt = nSignal;
  const pid_t nGroup = static_cast<pid_t>(g_nCommandGroup);
  if (nGroup > 0) kill(-nGroup, SIGKILL);
}

// The dispositions that CatchInterruptions replaced.
struct sigaction g_aSaved[sizeof kInterruptions / sizeof kInterruptions[0]];

// While it unpacks, the launcher catches the interruptions (except one that
// it was started ignoring, as under nohup) and is the reaper of its
// commands' orphans, so that after an interruption it can wait until the
// last of them is gone before it removes what they wrote.
void CatchInterruptions() {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int nSignal : kInterruptions) sigaddset(&sa.sa_mask, nSignal);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < sizeof kInterruptions / sizeof kInterruptions[0]; ++i) {
    sigaction(kInterruptions[i], nullptr, &g_aSaved[i]);
    if (g_aSaved[i].sa_handler != SIG_IGN) sigaction(kInterruptions[i], &sa, nullptr);
  }
}

// Puts back what CatchInterruptions found, for the second stage.
void RestoreInterruptions() {
  for (size_t i = 0; i < sizeof kInterruptions / sizeof kInterruptions[0]; ++i) {
    sigaction(kInterruptions[i], &g_aSaved[i], nullptr);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// Blocks or unblocks kInterruptions; stores the mask before in *pOld unless
// it is null.
void BlockInterruptions(int how, sigset_t* pOld = nullptr) {
  sigset_t set;
  sigemptyset(&set);
  for (int nSignal : kInterruptions) sigaddset(&set, nSignal);
  sigprocmask(how, &set, pOld);
}

// Puts fd at descriptor nTarget, open across exec.
void MoveTo(int fd, int nTarget) {
  if (fd == nTarget) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, nTarget);
  }
}

// The descriptor of the lock on the current directory, or -1.
int g_nLockFd = -1;

// Starts szCommand through the shell in a process group of its own, so that
// an interruption can end all of its processes, with standard input from
// fdIn and descriptor 3 to fdReport (-1 for either: none given). Returns the
// shell's process id, or -1 (errno set).
pid_t StartShell(const char* szCommand, int fdIn, int fdReport) {
  fflush(nullptr);
  sigset_t old;
  BlockInterruptions(SIG_BLOCK, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (size_t i = 0; i < sizeof kInterruptions / sizeof kInterruptions[0]; ++i) {
      sigaction(kInterruptions[i], &g_aSaved[i], nullptr);
    }
    BlockInterruptions(SIG_UNBLOCK);
    if (g_nLockFd >= 0) close(g_nLockFd);
    if (fdIn >= 0) MoveTo(fdIn, 0);
    if (fdReport >= 0) MoveTo(fdReport, kReportFd);
    execl(kShell, "sh", "-c", szCommand, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) {
    setpgid(pid, pid);
    g_nCommandGroup = pid;
    g_nLastGroup = pid;
  }
  const int nErrno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = nErrno;
  return pid;
}

// Waits for the shell started by StartShell. Returns its wait status, or -1.
int WaitForShell(pid_t pid) {
  int nStatus = 0;
  pid_t r;
  do {
    r = waitpid(pid, &nStatus, 0);
  } while (r < 0 && errno == EINTR);
  g_nCommandGroup = 0;
  return r == pid ? nStatus : -1;
}

// Runs szCommand through the shell to its end. Returns its wait status, or -1.
int RunShell(const char* szCommand) {
  const pid_t pid = StartShell(szCommand, -1, -1);
  return pid < 0 ? -1 : WaitForShell(pid);
}

// Ends the run when an interruption came: the last command's processes are
// ended and waited for, every one of them, then "xxextract.tmp" and the
// partly unpacked "./ovsetup" are removed, and the process ends with 128 +
// the signal's number. Further interruptions wait until it is done.
void CheckInterrupted(Extraction& x) {
  if (g_nInterrupt == 0) return;
  BlockInterruptions(SIG_BLOCK);
  if (g_nLastGroup > 0) kill(-g_nLastGroup, SIGKILL);
  g_nCommandGroup = 0;
  for (;;) {
    if (waitpid(-1, nullptr, 0) < 0 && errno != EINTR) break;
  }
  if (x.bImageWritten) unlink(kExtractTmp);
  if (x.bWorkDirTouched) {
    char szCmd[kTextSize];
    snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
    RunShell(szCmd);
  }
  Say(x, "\n");
  exit(128 + g_nInterrupt);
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
  if (!bHaveDigests) FailDamaged(x, "its launcher record is not valid");
  if (x.nArchiveSize < 0 || x.nDecompressorSize < 0 ||
      static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize > 0x7fffffffLL) {
    char szWhy[128];
    snprintf(szWhy, sizeof szWhy, "its recorded sizes %d and %d are impossible", x.nArchiveSize,
             x.nDecompressorSize);
    FailDamaged(x, szWhy);
  }
  if (x.pArchive == nullptr || x.pDecompressor == nullptr) {
    Fail(x, ENOMEM, "cannot allocate %lld bytes",
         static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize);
  }
}

// Another run in the same directory would share "./ovsetup" and
// "xxextract.tmp" and remove this one's tree. The lock is an flock on the
// directory itself, so that no lock file is left behind; the descriptor
// stays open across the handover, so that the second stage holds the lock
// until it ends. A directory that cannot be opened or locked for another
// reason than a running installation is unpacked into unlocked, as before.
void LockCurrentDirectory(Extraction& x) {
  const int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EWOULDBLOCK) {
    Fail(x, 0, "another installation is running in this directory; wait until it has ended");
  }
  if (r != 0) {
    close(fd);
    return;
  }
  g_nLockFd = fd;
}

// Reads both pieces into their buffers from the tail of the package file
// fd (opened by Stage1::OpenOwnFile; -1 with errno set when it could not
// be), printing the short-read message for a piece that does not come
// whole. Closes fd.
void ReadPieces(Extraction& x, int fd) {
  if (fd < 0) Fail(x, errno, "cannot open the installer package");
  struct stat st;
  const long long nContents = static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize;
  if (fstat(fd, &st) == 0 && static_cast<long long>(st.st_size) < nContents) {
    char szWhy[160];
    snprintf(szWhy, sizeof szWhy, "it holds %lld bytes, fewer than the %lld it must carry",
             static_cast<long long>(st.st_size), nContents);
    FailDamaged(x, szWhy);
  }

  if (x.nDecompressorSize != 0) {
    int nRead = -1;
    if (lseek(fd, -static_cast<off_t>(nContents), SEEK_END) >= 0) {
      nRead = ReadAll(fd, x.pDecompressor, x.nDecompressorSize);
    }
    x.nDecompressorRead = nRead < 0 ? 0 : nRead;
    if (nRead < x.nDecompressorSize) {
      x.nExtractStatus = -1;
      Say(x, "\nError: short read (%d/%d bytes) (%s)\n", x.nDecompressorRead, x.nDecompressorSize,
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
    Say(x, "\nError: short read (%d/%d bytes) (%s)\n", x.nArchiveRead, x.nArchiveSize,
        strerror(nReadErrno));
  }
}

// Nothing is written, removed or created before both pieces are known to
// be the ones the package was built with.
void VerifyPieces(Extraction& x, const unsigned char* pDecompressorDigest,
                  const unsigned char* pArchiveDigest) {
  if (x.nDecompressorRead < x.nDecompressorSize) {
    FailDamaged(x, "its decompressor image cannot be read whole");
  }
  if (x.nArchiveRead < x.nArchiveSize) FailDamaged(x, "its payload archive cannot be read whole");
  uint8_t digest[kSha256Size];
  OV_sha256_data(x.pDecompressor, static_cast<size_t>(x.nDecompressorSize), digest);
  if (memcmp(digest, pDecompressorDigest, kSha256Size) != 0) {
    FailDamaged(x, "its decompressor image does not match the SHA-256 digest recorded in it");
  }
  OV_sha256_data(x.pArchive, static_cast<size_t>(x.nArchiveSize), digest);
  if (memcmp(digest, pArchiveDigest, kSha256Size) != 0) {
    FailDamaged(x, "its payload archive does not match the SHA-256 digest recorded in it");
  }
}

// "xxextract.tmp", mode 0755, and the decompressor command naming it by its
// absolute path, quoted for the shell.
void WriteImage(Extraction& x) {
  if (x.nDecompressorSize == 0) return;
  // Whatever lies at the name goes first, a planted link included; the
  // image is then created only where nothing is, and never through a link.
  unlink(kExtractTmp);
  const int fd = open(kExtractTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) Fail(x, errno, "cannot create %s", kExtractTmp);
  x.bImageWritten = true;
  if (Descriptor::WriteAll(fd, x.pDecompressor, static_cast<size_t>(x.nDecompressorSize)) != 0 ||
      close(fd) != 0) {
    Fail(x, errno, "cannot write %s", kExtractTmp);
  }
  chmod(kExtractTmp, 0755);

  char szCurrentDir[kTextSize];
  memset(szCurrentDir, 0, sizeof szCurrentDir);
  if (getcwd(szCurrentDir, sizeof szCurrentDir - 1) == nullptr) {
    Fail(x, errno, "cannot read the current directory");
  }
  char szImagePath[kTextSize + sizeof kExtractTmp + 1];
  snprintf(szImagePath, sizeof szImagePath, "%s/%s", szCurrentDir, kExtractTmp);
  if (QuoteForShell(szImagePath, x.szDecompressorCmd, sizeof x.szDecompressorCmd) != 0) {
    Fail(x, 0, "the path of the current directory is too long");
  }
}

void RecreateWorkDir(Extraction& x) {
  char szCmd[kTextSize];
  snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
  x.bWorkDirTouched = true;
  if (RunShell(szCmd) == -1) {
    // Its result is not examined: mkdir below tells whether the way is free.
  }
  CheckInterrupted(x);
  if (mkdir(g_szTmpDir, 0700) != 0) x.pStage1->Bail(-1, "\nError: mkdir failed");
  if (chmod(g_szTmpDir, 0700) != 0) x.pStage1->Bail(-1, "\nError: chmod failed");
}

// The unpack command for the archive type tag.
void BuildCommand(Extraction& x, const char* szArchiveType) {
  x.pTag = PackageFormat::FindTag(szArchiveType);
  if (x.pTag == nullptr) x.pStage1->Bail(-1, "\nError: Internal error -- unknown archive type\n");
  int nFitted;
  if (x.pTag->bPipe) {
    const char* szStep =
        x.pTag->szSystemUnpack != nullptr ? x.pTag->szSystemUnpack : x.szDecompressorCmd;
    const char* szArgs = x.pTag->szSystemUnpack != nullptr ? "" : x.pTag->szImageArgs;
    nFitted = snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kPipeTemplate, szStep, szArgs,
                       g_szTmpDir, kArchiver, kArchiverFlags);
  } else {
    nFitted = snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kZipTemplate, g_szTmpDir,
                       x.szDecompressorCmd, x.pTag->szImageArgs, kZipName, kZipName);
  }
  if (nFitted < 0 || nFitted >= static_cast<int>(sizeof x.szUnpackCmd)) {
    Fail(x, 0, "the path of the current directory is too long");
  }
}

// What the report of the unpack command and the shell's own status say:
// 0 when every step succeeded (a warning status of the decompressing step
// counts as success), else -1 with the failed step and how it ended in
// szWhy.
int Examine(const Extraction& x, const char* szReport, int nShellStatus, char* szWhy, size_t nWhy) {
  int anStatus[3] = {-1, -1, -1};  // by step; -1: not reported
  for (const char* p = szReport; *p != '\0';) {
    int nStep = 0, nStatus = 0;
    if (sscanf(p, "%d %d", &nStep, &nStatus) == 2 && (nStep == 1 || nStep == 2)) {
      anStatus[nStep] = nStatus;
    }
    const char* pEnd = strchr(p, '\n');
    if (pEnd == nullptr) break;
    p = pEnd + 1;
  }
  const int nSteps = x.pTag->bPipe ? 2 : 1;
  for (int nStep = 1; nStep <= nSteps; ++nStep) {
    const int s = anStatus[nStep];
    if (s == 0 || (nStep == 1 && s == x.pTag->nWarningStatus && s != 0)) continue;
    const char* szStep = nStep == 1 ? x.pTag->szStepName : kArchiver;
    if (s < 0) break;  // the shell did not get that far
    // The shell gives 128 + N for a command that signal N ended.
    if (s > 128 && s < 128 + 65) {
      snprintf(szWhy, nWhy, "%s was ended by signal %d (%s)", szStep, s - 128, strsignal(s - 128));
    } else {
      snprintf(szWhy, nWhy, "%s ended with exit status %d", szStep, s);
    }
    return -1;
  }
  bool bAllReported = true;
  for (int nStep = 1; nStep <= nSteps; ++nStep) bAllReported = bAllReported && anStatus[nStep] >= 0;
  if (bAllReported) return 0;
  if (nShellStatus == -1) {
    snprintf(szWhy, nWhy, "the unpack command could not be waited for (%s)", strerror(errno));
  } else if (WIFSIGNALED(nShellStatus)) {
    snprintf(szWhy, nWhy, "the unpack command was ended by signal %d (%s)", WTERMSIG(nShellStatus),
             strsignal(WTERMSIG(nShellStatus)));
  } else {
    snprintf(szWhy, nWhy, "the unpack command ended with exit status %d",
             WIFEXITED(nShellStatus) ? WEXITSTATUS(nShellStatus) : nShellStatus);
  }
  return -1;
}

// Twenty chunks or so into fd, a dot before each. Returns 0, or the errno
// of the write that failed.
int FeedChunks(Extraction& x, int fd) {
  int nChunkSize = 0, nChunks = 0, nLastChunk = 0;
  Stage1::PlanChunks(x.nArchiveSize, x.nArchiveRead, nChunkSize, nChunks, nLastChunk);
  for (int k = 0; k < nChunks; ++k) {
    CheckInterrupted(x);
    Say(x, ".");
    const int nLength = k == nChunks - 1 ? nLastChunk : nChunkSize;
    if (Descriptor::WriteAll(fd, x.pArchive + static_cast<long long>(k) * nChunkSize,
                             static_cast<size_t>(nLength)) != 0) {
      return errno;
    }
  }
  return 0;
}

// Feeds the archive into the unpack command (or the zip file it then
// unpacks), waits for the command and ends the run through Fail when a step
// failed.
void Unpack(Extraction& x) {
  int report[2];
  if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
    Fail(x, errno, "cannot start the unpack command");
  }
  int nWriteErrno = 0;
  int nShellStatus;
  pid_t nCommand = 0;
  char szWhy[2 * kTextSize];
  bool bFailed = false;
  if (x.pTag->bPipe) {
    int sink[2];
    if (pipe2(sink, O_CLOEXEC) != 0) Fail(x, errno, "cannot start the unpack command");
    nCommand = StartShell(x.szUnpackCmd, sink[0], report[1]);
    if (nCommand < 0) Fail(x, errno, "cannot start the unpack command");
    close(sink[0]);
    nWriteErrno = FeedChunks(x, sink[1]);
    close(sink[1]);
    nShellStatus = WaitForShell(nCommand);
  } else {
    char szZipPath[kTextSize];
    snprintf(szZipPath, sizeof szZipPath, "%s/%s", g_szTmpDir, kZipName);
    const int fd = open(szZipPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) Fail(x, errno, "cannot create %s", szZipPath);
    nWriteErrno = FeedChunks(x, fd);
    if (close(fd) != 0 && nWriteErrno == 0) nWriteErrno = errno;
    CheckInterrupted(x);
    if (nWriteErrno != 0) {
      bFailed = true;
      snprintf(szWhy, sizeof szWhy, "cannot write %s (%s)", szZipPath, strerror(nWriteErrno));
      nShellStatus = 0;
    } else {
      Say(x, "\nDecompressing files... (please wait)\n");
      nCommand = StartShell(x.szUnpackCmd, -1, report[1]);
      if (nCommand < 0) Fail(x, errno, "cannot start the unpack command");
      nShellStatus = WaitForShell(nCommand);
    }
  }
  close(report[1]);
  CheckInterrupted(x);

  char szReport[256];
  ssize_t n;
  do {
    n = read(report[0], szReport, sizeof szReport - 1);
  } while (n < 0 && errno == EINTR);
  szReport[n > 0 ? n : 0] = '\0';
  close(report[0]);

  // A decompressor that stops reading early is judged by its own status;
  // any other failed write spoils the unpacking.
  if (!bFailed && nWriteErrno != 0 && nWriteErrno != EPIPE) {
    bFailed = true;
    snprintf(szWhy, sizeof szWhy, "cannot write into the unpack command (%s)",
             strerror(nWriteErrno));
  }
  if (!bFailed && Examine(x, szReport, nShellStatus, szWhy, sizeof szWhy) != 0) bFailed = true;
  if (x.bImageWritten) unlink(kExtractTmp);
  if (bFailed) Fail(x, 0, "unpacking the payload archive failed: %s", szWhy);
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
  CatchBrokenPipe();

  Say(x, "Extracting files for Orvex installation...");
  LockCurrentDirectory(x);
  ReadPieces(x, OpenOwnFile(argc > 0 ? argv[0] : nullptr));
  VerifyPieces(x, m_abDecompressorDigest, m_abArchiveDigest);

  CatchInterruptions();
  WriteImage(x);
  CheckInterrupted(x);
  RecreateWorkDir(x);
  BuildCommand(x, szArchiveType);
  Unpack(x);
  Say(x, "\n");
  CheckInterrupted(x);
  RestoreInterruptions();

  RunSecondStage(argc, argv);
  exit(x.nExtractStatus);
}
