#include "example/setup/SampleSignals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Fixed-size copies, so that the handler reads no heap memory that the
// interrupted code might be changing.
const int kPathMax = 4096;
char g_szWorkDir[kPathMax];            // the work directory to remove
char g_szSecondPath[kPathMax];         // "<install>/Bin/setup" once copied, or ""
volatile sig_atomic_t g_nDotsPid = 0;  // the dots child to stop, 0 for none
volatile sig_atomic_t g_bQuiet = 0;    // leave out the interrupt line
pid_t g_nOwnerPid = 0;                 // the process the handler acts in
struct termios g_oldTty;               // standard input's settings at start
int g_bTtySaved = 0;                   // 1 when g_oldTty holds them

// Deeper trees are left to the framework's own clean-up; the payload is
// a few levels deep.
const int kMaxDepth = 32;

void CopyPath(char* szDest, const char* szSrc) {
  if (szSrc == nullptr || strlen(szSrc) >= static_cast<size_t>(kPathMax)) {
    szDest[0] = '\0';
    return;
  }
  memcpy(szDest, szSrc, strlen(szSrc) + 1);
}

void WriteAll(int fd, const char* sz) {
  size_t n = strlen(sz);
  while (n > 0) {
    ssize_t w = write(fd, sz, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    sz += w;
    n -= static_cast<size_t>(w);
  }
}

int RemoveAt(int nDirFd, const char* szName, int nDepth) {
  if (unlinkat(nDirFd, szName, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (nDepth > kMaxDepth) return -1;
  int fd = openat(nDirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // Removing entries while reading the directory may make the kernel skip
  // some, so read it again until a pass removes nothing more.
  char buf[2048] __attribute__((aligned(8)));
  for (int nPass = 0; nPass < 8; ++nPass) {
    int bRemoved = 0;
    lseek(fd, 0, SEEK_SET);
    for (;;) {
      ssize_t n = getdents64(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const struct dirent64* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        if (RemoveAt(fd, d->d_name, nDepth + 1) == 0) bRemoved = 1;
      }
    }
    if (!bRemoved) break;
  }
  close(fd);
  if (unlinkat(nDirFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return -1;
}

void OnSignal(int nSig) {
  if (getpid() != g_nOwnerPid) {
    signal(nSig, SIG_DFL);
    raise(nSig);  // delivered as soon as this handler returns
    return;
  }
  if (g_nDotsPid > 0) kill(static_cast<pid_t>(g_nDotsPid), SIGTERM);
  if (g_bTtySaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_oldTty);
  if (!g_bQuiet) {
    WriteAll(STDOUT_FILENO, g_szSecondPath[0] != '\0'
                                ? "\nInstallation interrupted; the install directory may be "
                                  "incomplete.\n"
                                : "\nInstallation interrupted; nothing was installed.\n");
  }
  if (g_szSecondPath[0] != '\0') SampleSignals::RemoveTree(g_szSecondPath);
  if (g_szWorkDir[0] != '\0') SampleSignals::RemoveTree(g_szWorkDir);
  _exit(128 + nSig);
}

}  // namespace

void SampleSignals::Install(const char* szWorkDir, int bQuiet) {
  CopyPath(g_szWorkDir, szWorkDir);
  g_bQuiet = bQuiet;
  g_nOwnerPid = getpid();
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_oldTty) == 0) g_bTtySaved = 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void SampleSignals::SetDotsPid(pid_t nPid) { g_nDotsPid = nPid; }

void SampleSignals::SetSecondPath(const char* szPath) {
  // Written while both signals are held back, so that the handler never
  // sees half a path.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, &old);
  CopyPath(g_szSecondPath, szPath);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void SampleSignals::SetQuiet(int bQuiet) { g_bQuiet = bQuiet; }

int SampleSignals::RemoveTree(const char* szPath) { return RemoveAt(AT_FDCWD, szPath, 0); }
