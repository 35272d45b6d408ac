// Subprocess: starts a program with an argument vector (never through a
// shell, so no name or path is ever read as shell syntax), waits for it and
// tells how it ended. ovpack's pipelines and the sample installer's commands
// both start their children here.
//
// The program is argv[0], searched on PATH when it holds no '/'. A child
// that cannot execute it says why on its standard error and ends with
// status kExecFailed. Static members only; the hooks of Options let the
// caller's own signal handling know of each child.
#ifndef SYS_SUBPROCESS_H_
#define SYS_SUBPROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class Subprocess {
 public:
  // The status of a child that could not execute its program.
  static const int kExecFailed = 127;

  // How a child starts, besides its argument vector.
  struct Options {
    int fdIn = -1;                 // standard input; -1 keeps the parent's
    int fdOut = -1;                // standard output; -1 keeps the parent's
    int fdErr = -1;                // standard error; -1 keeps the parent's
    const char* szCwd = nullptr;   // the directory it runs in; null keeps the parent's
    std::vector<std::string> env;  // extra "NAME=value" settings
    // Killed (SIGKILL) when the parent ends, and never started once the
    // parent has ended.
    bool bDieWithParent = false;
    // The start of the child's message when its program cannot be executed:
    // "<szWho>: cannot run NAME (why)"; null for "NAME: why".
    const char* szWho = nullptr;
    // Called in the parent just before the fork, and just after it with the
    // child's id (-1 when the fork failed; errno is kept for the caller).
    std::function<void()> beforeFork;
    std::function<void(pid_t)> afterFork;
    // Called in the child before its exec to set the signal dispositions
    // and mask the program starts with. Null: SIGINT, SIGTERM, SIGHUP and
    // SIGPIPE at their defaults, no signal blocked.
    std::function<void()> inChild;
  };

  Subprocess() = delete;

  // Starts argv as opts say. Returns the process id (the caller reaps it
  // with Wait), or -1 (errno set) when argv is empty or the fork failed.
  static pid_t Start(const std::vector<std::string>& argv, const Options& opts);

  // Waits for pid and reaps it; onEnded (if set) is told of pid once it has
  // ended, before it is reaped, while its number cannot yet be another's.
  // Returns 0 when it exited with status 0, else -1 and puts "exit status
  // N", "killed by signal N", "could not be run" (kExecFailed) or "could not
  // be started" (pid -1, errno set) into why, and N of an exit into *pnExit
  // (when not null; else -1).
  static int Wait(pid_t pid, std::string& why, int* pnExit = nullptr,
                  const std::function<void(pid_t)>& onEnded = std::function<void(pid_t)>());

  // Runs argv, dying with the parent, and waits for it; onChild (if set) is
  // told of the child's id once it runs and of 0 once it is reaped. With
  // pOutput, the child's standard output and error are collected there (the
  // first 64 KiB of them) instead of going to the parent's own. Returns the
  // exit status (0-255), 128 + the signal that ended it, or -1 (errno set)
  // when it could not be started.
  static int Run(const std::vector<std::string>& argv, std::string* pOutput,
                 const std::function<void(pid_t)>& onChild = std::function<void(pid_t)>());
};

#endif  // SYS_SUBPROCESS_H_
