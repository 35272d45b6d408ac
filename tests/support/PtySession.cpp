/*
 * Runs a child on a pseudo-terminal and plays the user at its master side. Both ways of spawning
 * go through one fork helper; afterwards the child's output reaches the session only through Pump,
 * which the waiting calls run and which appends to output_. WaitFor and Wait also reap the child,
 * and reaped_ tells the other that its status is already taken.
 */
#include "tests/support/PtySession.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace orvex_test {

namespace {

std::unique_ptr<PtySession> Start(const std::function<void()>& body, const RunOptions& opts,
                                  PtySession* (*make)(pid_t, int)) {
  int master = -1;
  struct winsize ws = {24, 80, 0, 0};
  // Empties the stdio buffers before the fork; otherwise the child would inherit pending text and
  // print it a second time.
  fflush(nullptr);
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Ignored signals stay ignored across fork and exec, so the defaults are restored for the
    // program under test.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    ApplyChildOptions(opts);
    body();
    fflush(nullptr);
    // Skips the exit handlers inherited from the test process, which is why stdio is flushed by
    // hand just before.
    _exit(0);
  }
  return std::unique_ptr<PtySession>(make(pid, master));
}

}  // namespace

std::unique_ptr<PtySession> PtySession::Spawn(const std::vector<std::string>& argv,
                                              const RunOptions& opts) {
  return SpawnFn([&argv]() { ExecArgv(argv); }, opts);
}

std::unique_ptr<PtySession> PtySession::SpawnFn(const std::function<void()>& fn,
                                                const RunOptions& opts) {
  return Start(fn, opts, [](pid_t pid, int master) { return new PtySession(pid, master); });
}

PtySession::~PtySession() {
  // Once reaped, the pid may belong to another process, so it is signalled only before that.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool PtySession::Send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PtySession::SendEof() {
  struct termios t = Attrs();
  return Send(std::string(1, static_cast<char>(t.c_cc[VEOF])));
}

// Makes at most one read of up to 4096 bytes; a timeout, end of file or error just leaves output_
// unchanged, which callers detect by its size.
void PtySession::Pump(int timeout_ms) {
  struct pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) output_.append(buf, static_cast<size_t>(n));
}

bool PtySession::WaitFor(const std::string& needle, int timeout_ms, size_t from) {
  long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (output_.size() >= from && output_.find(needle, from) != std::string::npos) return true;
    long left = deadline - NowMs();
    if (left <= 0) return false;
    size_t before = output_.size();
    // Waits in slices of at most 100 ms so that the child's end is noticed long before the
    // deadline.
    Pump(static_cast<int>(left < 100 ? left : 100));
    if (output_.size() == before && reaped_) return false;
    if (output_.size() == before && !reaped_) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Picks up last words; the loop then searches once more before giving up.
        Pump(50);
      }
    }
  }
}

bool PtySession::Answer(const std::string& needle, const std::string& answer, int timeout_ms) {
  if (!WaitFor(needle, timeout_ms, answered_)) {
    ADD_FAILURE() << "no \"" << needle << "\" in:\n" << output_.substr(answered_);
    return false;
  }
  // Moves past this needle, so a repeated question must be printed anew: a 3-character needle
  // found at 10 sets 13.
  answered_ = output_.find(needle, answered_) + needle.size();
  return Send(answer);
}

struct termios PtySession::Attrs() const {
  struct termios t;
  memset(&t, 0, sizeof t);
  tcgetattr(master_, &t);
  return t;
}

void PtySession::Signal(int sig) { kill(pid_, sig); }

int PtySession::Wait(int timeout_ms) {
  long deadline = NowMs() + timeout_ms;
  while (!reaped_) {
    // Keeps reading while waiting, since a child blocked on a full terminal would never exit.
    Pump(50);
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (NowMs() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      // status_ keeps its initial -1, so a later Wait returns -1 too.
      return -1;
    }
  }
  // Drain what is left on the terminal.
  for (int i = 0; i < 20; ++i) {
    size_t before = output_.size();
    Pump(20);
    if (output_.size() == before) break;
  }
  return status_;
}

}  // namespace orvex_test
