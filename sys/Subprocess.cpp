#include "sys/Subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/Descriptor.h"
#include "sys/Interruptions.h"

namespace {

void WriteText(const char* sz) { Descriptor::WriteAll(STDERR_FILENO, sz, strlen(sz)); }

// Puts fd at descriptor nTarget, open across exec.
void MoveTo(int fd, int nTarget) {
  if (fd < 0 || nTarget < 0) return;
  if (fd == nTarget) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, nTarget);
  }
}

// The child's side, after the fork, up to what it runs: its parent's death,
// signals, directory and descriptors.
void PrepareChild(const Subprocess::Options& opts, pid_t nParent) {
  if (opts.bDieWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != nParent) _exit(Subprocess::kExecFailed);  // the parent ended before prctl
  }
  if (opts.bOwnGroup) setpgid(0, 0);
  Interruptions::ResetInChild();
  // Before the moves, which may reuse the directory's number.
  if (opts.fdCwd >= 0 && fchdir(opts.fdCwd) != 0) _exit(Subprocess::kExecFailed);
  if (opts.fdKeepFrom >= 0) close(opts.fdKeepFrom);
  if (opts.fdPass >= 0) fcntl(opts.fdPass, F_SETFD, 0);
  MoveTo(opts.fdIn, STDIN_FILENO);
  MoveTo(opts.fdOut, STDOUT_FILENO);
  MoveTo(opts.fdErr, STDERR_FILENO);
  MoveTo(opts.fdExtra, opts.nExtraAt);
}

// The program's side: never returns.
[[noreturn]] void BecomeProgram(std::vector<char*>& args, const Subprocess::Options& opts) {
  if (opts.szCwd != nullptr && chdir(opts.szCwd) != 0) {
    fprintf(stderr, "%s: cannot enter %s (%s)\n", opts.szWho != nullptr ? opts.szWho : args[0],
            opts.szCwd, strerror(errno));
    _exit(Subprocess::kExecFailed);
  }
  for (const std::string& e : opts.env) putenv(const_cast<char*>(e.c_str()));
  const char* szFile = opts.szProgram != nullptr ? opts.szProgram : args[0];
  execvp(szFile, args.data());
  const char* szWhy = strerror(errno);
  const char* const aszWho[] = {opts.szWho, ": cannot run ", szFile, " (", szWhy, ")\n"};
  const char* const aszPlain[] = {szFile, ": ", szWhy, "\n", "", ""};
  for (const char* sz : opts.szWho != nullptr ? aszWho : aszPlain) WriteText(sz);
  _exit(Subprocess::kExecFailed);
}

}  // namespace

Subprocess::Subprocess() : m_nPid(0), m_bGroup(false), m_nStartErrno(0) {}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : m_nPid(other.m_nPid), m_bGroup(other.m_bGroup), m_nStartErrno(other.m_nStartErrno) {
  other.m_nPid = 0;
  other.m_nStartErrno = 0;
}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    Kill();
    m_nPid = other.m_nPid;
    m_bGroup = other.m_bGroup;
    m_nStartErrno = other.m_nStartErrno;
    other.m_nPid = 0;
    other.m_nStartErrno = 0;
  }
  return *this;
}

Subprocess::~Subprocess() { Kill(); }

void Subprocess::Kill() {
  if (m_nPid <= 0) return;
  Signal(SIGKILL);
  WaitStatus();
}

pid_t Subprocess::Fork(const Options& opts) {
  if (m_nPid > 0) {
    errno = EBUSY;
    return -1;
  }
  // Unwritten output would be copied into the child and written twice.
  fflush(nullptr);
  const pid_t nParent = getpid();
  sigset_t saved;
  Interruptions::Block(saved);
  const pid_t pid = fork();
  if (pid == 0) {
    PrepareChild(opts, nParent);
    return 0;
  }
  const int nErrno = errno;
  if (pid > 0) {
    // Both sides set the group, so that it exists before either goes on.
    if (opts.bOwnGroup) setpgid(pid, pid);
    if (Interruptions::Add(pid, opts.nInterruptSignal, opts.bOwnGroup) != 0) {
      // Detached children that have ended may hold the places.
      Interruptions::ReapDetached();
      Interruptions::Add(pid, opts.nInterruptSignal, opts.bOwnGroup);
    }
    m_nPid = pid;
    m_bGroup = opts.bOwnGroup;
    m_nStartErrno = 0;
  } else {
    m_nStartErrno = nErrno;
  }
  Interruptions::Unblock(saved);
  errno = nErrno;
  return pid;
}

int Subprocess::Start(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) {
    m_nStartErrno = EINVAL;
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = Fork(opts);
  if (pid == 0) BecomeProgram(args, opts);
  return pid < 0 ? -1 : 0;
}

int Subprocess::StartFunction(const std::function<int()>& fn, const Options& opts) {
  const pid_t pid = Fork(opts);
  if (pid == 0) {
    const int nResult = fn ? fn() : 0;
    fflush(nullptr);
    _exit(nResult & 0xff);
  }
  return pid < 0 ? -1 : 0;
}

int Subprocess::Signal(int nSignal) {
  if (m_nPid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return kill(m_bGroup ? -m_nPid : m_nPid, nSignal);
}

int Subprocess::WaitStatus() {
  if (m_nPid <= 0) {
    errno = m_nStartErrno != 0 ? m_nStartErrno : ECHILD;
    return -1;
  }
  Interruptions::ReapDetached();
  const pid_t pid = m_nPid;
  // Waits without reaping first: the record must forget the child before
  // its number can belong to another process.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  Interruptions::Forget(pid);
  m_nPid = 0;
  int nStatus = 0;
  while (waitpid(pid, &nStatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return nStatus;
}

pid_t Subprocess::Release() {
  const pid_t pid = m_nPid;
  if (pid > 0) Interruptions::Forget(pid);
  m_nPid = 0;
  return pid;
}

pid_t Subprocess::Detach() {
  const pid_t pid = m_nPid;
  if (pid > 0) Interruptions::Detach(pid);
  m_nPid = 0;
  return pid;
}
