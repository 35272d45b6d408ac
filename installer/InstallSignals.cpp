#include "installer/InstallSignals.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sys/Descriptor.h"
#include "sys/Interruptions.h"
#include "sys/TreeRemover.h"

namespace {

// Fixed-size copies, so that the handler reads no heap memory that the
// interrupted code might be changing.
const int kPathMax = 4096;
char g_szWorkDir[kPathMax];          // the work directory to remove
char g_szStage[kPathMax];            // the stage of an install to remove, or ""
char g_szMadeDir[kPathMax];          // an install directory this run made, or ""
char g_szMessage[kPathMax];          // the interrupt line
volatile sig_atomic_t g_bQuiet = 0;  // leave out the interrupt line
pid_t g_nOwnerPid = 0;               // the process the handler acts in
struct termios g_oldTty;             // standard input's settings at start
int g_bTtySaved = 0;                 // 1 when g_oldTty holds them

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void SignalSet(sigset_t* pSet) {
  sigemptyset(pSet);
  for (int nSig : kSignals) sigaddset(pSet, nSig);
}

void CopyPath(char* szDest, const char* szSrc) {
  if (szSrc == nullptr || strlen(szSrc) >= static_cast<size_t>(kPathMax)) {
    szDest[0] = '\0';
    return;
  }
  memcpy(szDest, szSrc, strlen(szSrc) + 1);
}

void WriteText(int fd, const char* sz) { Descriptor::WriteAll(fd, sz, strlen(sz)); }

// In every child forked after Install: die with the installer, and not
// linger when it is already gone.
void ChildAfterFork() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != g_nOwnerPid) _exit(1);
}

// The final action of the process's interruption handler, which has ended
// (and, for the commands, waited for) every child first.
void CleanUpOnSignal(int) {
  if (g_bTtySaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_oldTty);
  if (!g_bQuiet) {
    WriteText(STDOUT_FILENO, "\n");
    WriteText(STDOUT_FILENO, g_szMessage);
    WriteText(STDOUT_FILENO, "\n");
  }
  if (g_szStage[0] != '\0') TreeRemover::Remove(g_szStage);
  if (g_szMadeDir[0] != '\0') rmdir(g_szMadeDir);
  if (g_szWorkDir[0] != '\0') TreeRemover::Remove(g_szWorkDir);
}

}  // namespace

void InstallSignals::Install(const char* szWorkDir, int bQuiet) {
  CopyPath(g_szWorkDir, szWorkDir);
  CopyPath(g_szMessage, "Installation interrupted; nothing was installed.");
  g_bQuiet = bQuiet;
  g_nOwnerPid = getpid();
  pthread_atfork(nullptr, nullptr, ChildAfterFork);
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_oldTty) == 0) g_bTtySaved = 1;
  Interruptions::SetFinalAction(CleanUpOnSignal);
  Interruptions::Install(Interruptions::kHandleIgnored);
}

int InstallSignals::IsInstalled() { return g_nOwnerPid == getpid() ? 1 : 0; }

void InstallSignals::SetDotsPid(pid_t) {}

void InstallSignals::SetChildPid(pid_t) {}

void InstallSignals::SetPhase(const char* szStage, const char* szMadeDir, const char* szMessage) {
  // Written while the signals are held back, so that the handler never sees
  // half a path.
  sigset_t set, old;
  SignalSet(&set);
  sigprocmask(SIG_BLOCK, &set, &old);
  CopyPath(g_szStage, szStage);
  CopyPath(g_szMadeDir, szMadeDir);
  CopyPath(g_szMessage, szMessage);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void InstallSignals::SetQuiet(int bQuiet) { g_bQuiet = bQuiet; }

void InstallSignals::Hold() {
  sigset_t set;
  SignalSet(&set);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

int InstallSignals::Pending() {
  sigset_t set;
  if (sigpending(&set) != 0) return 0;
  for (int nSig : kSignals) {
    if (sigismember(&set, nSig) == 1) return 1;
  }
  return 0;
}

void InstallSignals::Release() {
  sigset_t set;
  SignalSet(&set);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
