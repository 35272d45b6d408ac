#include "launcher/ShellCommand.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char kShell[] = "/bin/sh";
const int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP};
const size_t kInterruptionCount = sizeof kInterruptions / sizeof kInterruptions[0];

// Set by the handler of kInterruptions: the first signal that came.
volatile sig_atomic_t g_nInterrupt = 0;
// The process group of the shell command running now, or 0.
volatile sig_atomic_t g_nCommandGroup = 0;
// The process group of the last command started, for the clean-up.
pid_t g_nLastGroup = 0;
// The descriptor that the commands do not inherit, or -1.
int g_nKeptFd = -1;
// The close-on-exec descriptor that the commands inherit, or -1.
int g_nPassedFd = -1;
// The dispositions that CatchInterruptions replaced.
struct sigaction g_aSaved[kInterruptionCount];

void OnBrokenPipe(int) {}

// Only records the signal and ends the running command's processes; the
// launcher's own flow notices the record at its next step, when the pipe
// breaks or the wait returns, and cleans up there.
void OnInterrupt(int nSignal) {
  if (g_nInterrupt == 0) g_nInterrupt = nSignal;
  const pid_t nGroup = static_cast<pid_t>(g_nCommandGroup);
  if (nGroup > 0) kill(-nGroup, SIGKILL);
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

}  // namespace

// The signal is caught, not ignored: a caught signal reverts to its default
// in every program that this process starts.
void ShellCommand::CatchBrokenPipe() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

void ShellCommand::CatchInterruptions() {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int nSignal : kInterruptions) sigaddset(&sa.sa_mask, nSignal);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kInterruptionCount; ++i) {
    sigaction(kInterruptions[i], nullptr, &g_aSaved[i]);
    if (g_aSaved[i].sa_handler != SIG_IGN) sigaction(kInterruptions[i], &sa, nullptr);
  }
}

void ShellCommand::RestoreInterruptions() {
  for (size_t i = 0; i < kInterruptionCount; ++i) {
    sigaction(kInterruptions[i], &g_aSaved[i], nullptr);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

int ShellCommand::Interruption() { return g_nInterrupt; }

void ShellCommand::EndAll() {
  BlockInterruptions(SIG_BLOCK);
  if (g_nLastGroup > 0) kill(-g_nLastGroup, SIGKILL);
  g_nCommandGroup = 0;
  for (;;) {
    if (waitpid(-1, nullptr, 0) < 0 && errno != EINTR) break;
  }
}

void ShellCommand::KeepFromCommands(int fd) { g_nKeptFd = fd; }

void ShellCommand::PassToCommands(int fd) { g_nPassedFd = fd; }

pid_t ShellCommand::Start(const char* szCommand, int fdIn, int fdReport, int fdDir) {
  fflush(nullptr);
  sigset_t old;
  BlockInterruptions(SIG_BLOCK, &old);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (size_t i = 0; i < kInterruptionCount; ++i) {
      sigaction(kInterruptions[i], &g_aSaved[i], nullptr);
    }
    BlockInterruptions(SIG_UNBLOCK);
    // Before the moves, which may reuse the directory's number.
    if (fdDir >= 0 && fchdir(fdDir) != 0) _exit(127);
    if (g_nKeptFd >= 0) close(g_nKeptFd);
    if (g_nPassedFd >= 0) fcntl(g_nPassedFd, F_SETFD, 0);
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

int ShellCommand::Wait(pid_t pid) {
  int nStatus = 0;
  pid_t r;
  do {
    r = waitpid(pid, &nStatus, 0);
  } while (r < 0 && errno == EINTR);
  g_nCommandGroup = 0;
  return r == pid ? nStatus : -1;
}

int ShellCommand::Run(const char* szCommand) {
  const pid_t pid = Start(szCommand, -1, -1);
  return pid < 0 ? -1 : Wait(pid);
}
