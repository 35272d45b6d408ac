// Subprocess's conveniences: the account of a child's end, and the runs
// that start a child and wait for it in one call.
#include "sys/Subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/ScopedFd.h"

namespace {

// What a child that Run collects the output of may say before the rest is
// dropped: one that talks without end must not fill the parent's memory.
const size_t kOutputLimit = 65536;

}  // namespace

int Subprocess::Wait(std::string& why, int* pnExit) {
  if (pnExit != nullptr) *pnExit = -1;
  if (m_nPid <= 0) {
    why = std::string("could not be started (") +
          strerror(m_nStartErrno != 0 ? m_nStartErrno : ECHILD) + ")";
    return -1;
  }
  const int st = WaitStatus();
  if (st < 0) {
    why = std::string("lost (") + strerror(errno) + ")";
    return -1;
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
  Subprocess child;
  if (child.Start(argv, opts) != 0) return -1;
  if (onChild) onChild(child.Pid());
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
  const int nStatus = child.WaitStatus();
  if (onChild) onChild(0);
  if (nStatus < 0) return -1;
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

int Subprocess::System(const char* szCommand) {
  static const char kShell[] = "/bin/sh";
  if (szCommand == nullptr) return access(kShell, X_OK) == 0 ? 1 : 0;
  Options opts;
  opts.szProgram = kShell;
  Subprocess child;
  if (child.Start({"sh", "-c", szCommand}, opts) != 0) return -1;
  return child.WaitStatus();
}
