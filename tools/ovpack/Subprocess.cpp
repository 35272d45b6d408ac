#include "tools/ovpack/Subprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/ovpack/Interruption.h"

namespace {

// The child's status when the program could not be started at all.
const int kExecFailed = 127;

}  // namespace

pid_t Subprocess::Start(const std::vector<std::string>& argv, int fdIn, int fdOut,
                        const char* szCwd, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  fflush(nullptr);
  // Registered before any of the three signals can be handled, so that the
  // handler can end this child too.
  sigset_t saved;
  Interruption::Block(saved);
  pid_t pid = fork();
  if (pid != 0) {
    const int forkErrno = errno;
    if (pid > 0) Interruption::AddChild(pid);
    Interruption::Unblock(saved);
    errno = forkErrno;
    return pid;
  }

  Interruption::ResetInChild(saved);
  if (fdIn >= 0 && fdIn != 0) dup2(fdIn, 0);
  if (fdOut >= 0 && fdOut != 1) dup2(fdOut, 1);
  signal(SIGPIPE, SIG_DFL);
  if (szCwd != nullptr && chdir(szCwd) != 0) {
    fprintf(stderr, "ovpack: cannot enter %s (%s)\n", szCwd, strerror(errno));
    _exit(kExecFailed);
  }
  for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
  execvp(args[0], args.data());
  fprintf(stderr, "ovpack: cannot run %s (%s)\n", args[0], strerror(errno));
  _exit(kExecFailed);
}

int Subprocess::Wait(pid_t pid, std::string& why, int* pnExit) {
  if (pnExit != nullptr) *pnExit = -1;
  if (pid < 0) {
    why = std::string("could not be started (") + strerror(errno) + ")";
    return -1;
  }
  // Waits without reaping first: the handler must not signal the number
  // once it may belong to another process.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  Interruption::RemoveChild(pid);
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
