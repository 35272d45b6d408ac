/*
 * Forks and executes one program, collects its output through a pipe if asked, and turns its wait
 * status into a single int. The parent reads to the end of the pipe before it waits, and
 * SampleSignals holds the child's id from just after the fork until the wait is over.
 */
#include "example/setup/ChildCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Descriptor.h"
#include "example/setup/SampleSignals.h"

int ChildCommand::Run(const std::vector<std::string>& argv, std::string* pOutput) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  // The pointers borrow argv's strings, which stay valid throughout the call.
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);

  int fds[2] = {-1, -1};
  // Close-on-exec drops both pipe ends at exec; the dup2 copies do not inherit the flag and stay
  // open.
  if (pOutput != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
  fflush(nullptr);
  pid_t nParent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int nErr = errno;
    if (fds[0] >= 0) {
      close(fds[0]);
      close(fds[1]);
    }
    errno = nErr;
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != nParent) _exit(127);  // the installer ended before prctl
    for (int nSig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(nSig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (pOutput != nullptr) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
    }
    // Returns only on failure.
    execvp(args[0], args.data());
    int nErr = errno;
    const char* szWhy = strerror(nErr);
    Descriptor::WriteAll(STDERR_FILENO, args[0], strlen(args[0]));
    Descriptor::WriteAll(STDERR_FILENO, ": ", 2);
    Descriptor::WriteAll(STDERR_FILENO, szWhy, strlen(szWhy));
    Descriptor::WriteAll(STDERR_FILENO, "\n", 1);
    _exit(127);
  }
  SampleSignals::SetChildPid(pid);
  if (pOutput != nullptr) {
    // While the parent held this write end open, read would never report the end.
    close(fds[1]);
    char buf[4096];
    for (;;) {
      // Reading goes on past the size limit, so that the child does not block on a full pipe.
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A child that talks without end must not fill the installer's memory.
      if (pOutput->size() < 65536) pOutput->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  int nStatus = 0;
  pid_t w;
  while ((w = waitpid(pid, &nStatus, 0)) < 0 && errno == EINTR) {
  }
  SampleSignals::SetChildPid(0);
  if (w < 0) return -1;
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}
