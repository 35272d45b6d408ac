#include "sys/Subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/Descriptor.h"
#include "sys/ScopedFd.h"

namespace {

// What a child that Run collects the output of may say before the rest is
// dropped: one that talks without end must not fill the parent's memory.
const size_t kOutputLimit = 65536;

void WriteText(const char* sz) { Descriptor::WriteAll(STDERR_FILENO, sz, strlen(sz)); }

// The child's side, after the fork: never returns.
[[noreturn]] void BecomeProgram(std::vector<char*>& args, const Subprocess::Options& opts,
                                pid_t nParent) {
  if (opts.bDieWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != nParent) _exit(Subprocess::kExecFailed);  // the parent ended before prctl
  }
  if (opts.inChild) {
    opts.inChild();
  } else {
    for (int nSig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(nSig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (opts.fdIn >= 0 && opts.fdIn != STDIN_FILENO) dup2(opts.fdIn, STDIN_FILENO);
  if (opts.fdOut >= 0 && opts.fdOut != STDOUT_FILENO) dup2(opts.fdOut, STDOUT_FILENO);
  if (opts.fdErr >= 0 && opts.fdErr != STDERR_FILENO) dup2(opts.fdErr, STDERR_FILENO);
  if (opts.szCwd != nullptr && chdir(opts.szCwd) != 0) {
    fprintf(stderr, "%s: cannot enter %s (%s)\n", opts.szWho != nullptr ? opts.szWho : args[0],
            opts.szCwd, strerror(errno));
    _exit(Subprocess::kExecFailed);
  }
  for (const std::string& e : opts.env) putenv(const_cast<char*>(e.c_str()));
  execvp(args[0], args.data());
  const char* szWhy = strerror(errno);
  const char* const aszWho[] = {opts.szWho, ": cannot run ", args[0], " (", szWhy, ")\n"};
  const char* const aszPlain[] = {args[0], ": ", szWhy, "\n", "", ""};
  for (const char* sz : opts.szWho != nullptr ? aszWho : aszPlain) WriteText(sz);
  _exit(Subprocess::kExecFailed);
}

}  // namespace

pid_t Subprocess::Start(const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  fflush(nullptr);
  const pid_t nParent = getpid();
  if (opts.beforeFork) opts.beforeFork();
  const pid_t pid = fork();
  if (pid == 0) BecomeProgram(args, opts, nParent);
  const int forkErrno = errno;
  if (opts.afterFork) opts.afterFork(pid);
  errno = forkErrno;
  return pid;
}

int Subprocess::Wait(pid_t pid, std::string& why, int* pnExit,
                     const std::function<void(pid_t)>& onEnded) {
  if (pnExit != nullptr) *pnExit = -1;
  if (pid < 0) {
    why = std::string("could not be started (") + strerror(errno) + ")";
    return -1;
  }
  // Waits without reaping first: whoever signals the child must not signal
  // its number once it may belong to another process.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  if (onEnded) onEnded(pid);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      why = std::string("lost (") + strerror(errno) + ")";
      return -1;
    }
  }
  if (WIFEXITED(st) && pnExit != nullptr) *pnExit = WEXITSTATUS(st);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return 0;
  if (WIFEXITED(st) && WEXITSTATUS(st) == kExecFailed) {
    why = "could not be run";
  } else if (WIFEXITED(st)) {
    why = "exit status " + std::to_string(WEXITSTATUS(st));
  } else if (WIFSIGNALED(st)) {
    why = "killed by signal " + std::to_string(WTERMSIG(st));
  } else {
    why = "ended abnormally";
  }
  return -1;
}

int Subprocess::Run(const std::vector<std::string>& argv, std::string* pOutput,
                    const std::function<void(pid_t)>& onChild) {
  ScopedFd readEnd, writeEnd;
  if (pOutput != nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
  }
  Options opts;
  opts.fdOut = opts.fdErr = writeEnd.get();
  opts.bDieWithParent = true;
  const pid_t pid = Start(argv, opts);
  if (pid < 0) return -1;
  if (onChild) onChild(pid);
  if (pOutput != nullptr) {
    writeEnd.Close();
    char buf[4096];
    for (;;) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (pOutput->size() < kOutputLimit) pOutput->append(buf, static_cast<size_t>(n));
    }
    readEnd.Close();
  }
  int nStatus = 0;
  pid_t w;
  while ((w = waitpid(pid, &nStatus, 0)) < 0 && errno == EINTR) {
  }
  if (onChild) onChild(0);
  if (w < 0) return -1;
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}
