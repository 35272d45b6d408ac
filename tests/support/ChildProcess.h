// Running code and programs in child processes whose output and status the
// test reads: for cases that end the process, and for real programs.
#ifndef TESTS_SUPPORT_CHILDPROCESS_H_
#define TESTS_SUPPORT_CHILDPROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orvex_test {

struct ChildResult {
  int status = -1;  // exit status 0..255, or 128 + signal, -1 if unknown
  int signal = 0;   // the terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct RunOptions {
  std::string cwd;                                       // "" = unchanged
  std::vector<std::pair<std::string, std::string>> env;  // set (or unset if
                                                         // value is "\x01")
  std::string input;                                     // standard input
  bool merge_stderr = false;                             // standard error into standard output
  int timeout_ms = 60000;                                // SIGKILL after this long
};

// Forks; the child runs fn with standard input from opts.input and standard
// output and error captured, then flushes and ends with status 0 unless fn
// ended the process itself. The parent waits and returns what it saw.
ChildResult RunInChild(const std::function<void()>& fn, const RunOptions& opts = RunOptions());

// Runs argv[0] (searched on PATH when it has no '/') with the options.
ChildResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opts = RunOptions());

// Runs a shell command line through /bin/sh -c.
ChildResult RunShell(const std::string& command, const RunOptions& opts = RunOptions());

// In a child: replaces the process with argv[0] (searched on PATH when it
// has no '/'); on failure says why on standard error and ends with 127.
[[noreturn]] void ExecArgv(const std::vector<std::string>& argv);

// In a freshly forked child: enters opts.cwd and applies opts.env; ends the
// child with status 127 when the directory cannot be entered.
void ApplyChildOptions(const RunOptions& opts);

// The monotonic clock in milliseconds, for the deadlines of the runners.
long NowMs();

// An argument vector for a failure message: each argument in double
// quotes, followed by a blank.
std::string Joined(const std::vector<std::string>& args);

// The directory that holds the test executable (from /proc/self/exe).
std::string TestBinaryDir();

// The processes whose parent is pid, with their command names (from /proc).
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t pid);

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_CHILDPROCESS_H_
