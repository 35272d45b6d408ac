// PtySession: a child process on a real pseudo-terminal, driven like a user
// at a keyboard: type text, wait for what the program prints, read the
// terminal's modes, send signals.
#ifndef TESTS_SUPPORT_PTYSESSION_H_
#define TESTS_SUPPORT_PTYSESSION_H_

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace orvex_test {

class PtySession {
 public:
  // Starts argv on a new terminal (its controlling terminal, and its
  // standard input, output and error). opts.cwd and opts.env apply;
  // opts.input is ignored. Returns null when no terminal could be had.
  static std::unique_ptr<PtySession> Spawn(const std::vector<std::string>& argv,
                                           const RunOptions& opts = RunOptions());
  // The same for a function run in the forked child, which then exits 0.
  static std::unique_ptr<PtySession> SpawnFn(const std::function<void()>& fn,
                                             const RunOptions& opts = RunOptions());

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // Kills the child if it still runs.
  ~PtySession();

  // Types text (as is: use "\r" or "\n" for Enter).
  bool Send(const std::string& text);
  // Types the end-of-file character (at the start of a line).
  bool SendEof();
  // Reads until everything printed since the start contains needle after
  // position from (default: the start), or until timeout. True when found.
  bool WaitFor(const std::string& needle, int timeout_ms = 10000, size_t from = 0);
  // A user's answer to a question: waits up to timeout_ms for needle after
  // the last needle an earlier Answer found, then types answer. On a
  // timeout adds a test failure that shows what was printed since, and
  // returns false without typing.
  bool Answer(const std::string& needle, const std::string& answer, int timeout_ms = 20000);
  // Everything the child printed so far (what a terminal would show).
  const std::string& Output() const { return output_; }
  // The terminal's current settings, as the child sees them.
  struct termios Attrs() const;
  // Sends a signal to the child.
  void Signal(int sig);
  // Reads the rest of the output and waits for the end; status as in
  // ChildResult (exit status, or 128 + signal; -1 on timeout, child killed).
  int Wait(int timeout_ms = 30000);

  pid_t pid() const { return pid_; }

 private:
  PtySession(pid_t pid, int master) : pid_(pid), master_(master) {}
  void Pump(int timeout_ms);

  pid_t pid_;
  int master_;
  bool reaped_ = false;
  int status_ = -1;
  std::string output_;
  size_t answered_ = 0;  // where the needle of the last Answer ended
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_PTYSESSION_H_
