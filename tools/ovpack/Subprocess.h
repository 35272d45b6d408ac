// Subprocess: starts a tool with an argument vector (never through a shell,
// so no name or path is ever read as shell syntax) and waits for it.
#ifndef TOOLS_OVPACK_SUBPROCESS_H_
#define TOOLS_OVPACK_SUBPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

class Subprocess {
 public:
  Subprocess() = delete;

  // Starts argv[0], searched on PATH, with standard input from fdIn and
  // standard output to fdOut (-1 keeps ovpack's own), in directory szCwd
  // (null: unchanged), with the extra "NAME=value" settings in env. The
  // child starts with the default SIGPIPE disposition and the dispositions
  // of SIGINT, SIGTERM and SIGHUP that ovpack started with; it is known to
  // Interruption until Wait reaps it. Returns the process id, or -1 (errno
  // set) when it could not be forked.
  static pid_t Start(const std::vector<std::string>& argv, int fdIn, int fdOut,
                     const char* szCwd = nullptr,
                     const std::vector<std::string>& env = std::vector<std::string>());

  // Waits for pid and reaps it. Returns 0 when it exited with status 0, else
  // -1 and puts "exit status N", "killed by signal N" or "could not be run"
  // into why, and N of an exit into *pnExit (when not null; else -1).
  static int Wait(pid_t pid, std::string& why, int* pnExit = nullptr);
};

#endif  // TOOLS_OVPACK_SUBPROCESS_H_
