// The process's record of interruptions, in a child process of the test
// each: which signals it catches, what the children it knows get, and that
// an interruption ends every one of them.
#include "sys/Interruptions.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "sys/Subprocess.h"
#include "tests/support/ChildProcess.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::RunInChild;

// The bit of sig in a SigIgn line of /proc/<pid>/status.
bool Ignored(const std::string& status, int sig) {
  const size_t at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  const unsigned long long mask = strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask & (1ULL << (sig - 1))) != 0;
}

// A process started ignoring SIGHUP (as under nohup): without
// kHandleIgnored the record leaves it ignored; with it, it is caught. Either
// way the children start with SIGHUP ignored and SIGINT/SIGTERM at their
// defaults, whatever the handler, and with the start's signal mask.
TEST(InterruptionsTest, IgnoredAtTheStartStaysIgnoredUnlessAsked) {
  static const struct {
    int nFlags;
    int nPendingAfterHup;
  } kCases[] = {
      {0, 0},
      {Interruptions::kHandleIgnored, SIGHUP},
      {Interruptions::kRestart, 0},
  };
  for (const auto& c : kCases) {
    ChildResult r = RunInChild([&c]() {
      signal(SIGHUP, SIG_IGN);
      Interruptions::Install(c.nFlags);
      std::string status;
      Subprocess::Run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, &status);
      raise(SIGHUP);
      printf("%d|%s", Interruptions::Pending(), status.c_str());
    });
    ASSERT_EQ(0, r.status) << c.nFlags << r.err;
    const size_t bar = r.out.find('|');
    ASSERT_NE(std::string::npos, bar) << r.out;
    EXPECT_EQ(std::to_string(c.nPendingAfterHup), r.out.substr(0, bar)) << c.nFlags;
    const std::string status = r.out.substr(bar + 1);
    EXPECT_TRUE(Ignored(status, SIGHUP)) << c.nFlags << ": " << status;
    EXPECT_FALSE(Ignored(status, SIGINT)) << c.nFlags << ": " << status;
    EXPECT_FALSE(Ignored(status, SIGTERM)) << c.nFlags << ": " << status;
    EXPECT_NE(std::string::npos, status.find("SigBlk:\t0000000000000000\n")) << status;
  }
}

// A process with two sleepers, a process group with a grandchild and a
// detached function child (as the console's dots) gets SIGTERM: each child
// ends the way it was started to end, and the process goes on.
TEST(InterruptionsTest, AnInterruptionEndsEveryChildTheRecordKnows) {
  ChildResult r = RunInChild([]() {
    Interruptions::Install(0);
    Subprocess sleepers[2];
    for (Subprocess& s : sleepers) s.Start({"sleep", "100"}, Subprocess::Options());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    Subprocess::Options groupOpts;
    groupOpts.bOwnGroup = true;
    groupOpts.fdOut = out[1];
    Subprocess group;
    group.Start({"sh", "-c", "sleep 100 & echo ready; wait"}, groupOpts);
    close(out[1]);
    char ready[6];
    if (read(out[0], ready, sizeof ready) != 6) return;
    Subprocess::Options dotsOpts;
    dotsOpts.nInterruptSignal = SIGTERM;
    Subprocess dots;
    dots.StartFunction(
        []() -> int {
          for (;;) pause();
        },
        dotsOpts);
    const pid_t nDots = dots.Detach();

    raise(SIGTERM);
    printf("pending=%d", Interruptions::Pending());
    // Seen without reaping it: the record reaps it at the next wait.
    siginfo_t info;
    info.si_code = 0;
    waitid(P_PID, static_cast<id_t>(nDots), &info, WEXITED | WNOWAIT);
    printf("|dots %s",
           info.si_code == CLD_KILLED && info.si_status == SIGTERM ? "ended by SIGTERM" : "not");
    for (Subprocess& s : sleepers) {
      std::string why;
      s.Wait(why);
      printf("|%s", why.c_str());
    }
    std::string why;
    group.Wait(why);
    char buf[16];
    printf("|%s grandchild %s", why.c_str(), read(out[0], buf, sizeof buf) == 0 ? "gone" : "left");
    printf("|dots %s", waitpid(nDots, nullptr, WNOHANG) < 0 && errno == ECHILD ? "reaped" : "left");
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "pending=15|dots ended by SIGTERM|killed by signal 9|killed by signal 9"
      "|killed by signal 9 grandchild gone|dots reaped",
      r.out);
}

int g_nWatched = 0;

// A final action that says whether the command it must not race is gone.
void SayWhetherReaped(int nSignal) {
  const char* sz = waitpid(g_nWatched, nullptr, WNOHANG) < 0 && errno == ECHILD
                       ? "final: command reaped\n"
                       : "final: command still there\n";
  const std::string line = std::string(sz) + std::to_string(nSignal) + "\n";
  if (write(STDOUT_FILENO, line.data(), line.size()) < 0) _exit(99);
}

// With a final action, the handler kills and reaps the commands first, runs
// the action, and ends the process with 128 + the signal.
TEST(InterruptionsTest, TheFinalActionRunsAfterTheCommandsAreGone) {
  ChildResult r = RunInChild([]() {
    Interruptions::Install(0);
    Subprocess command;
    command.Start({"sleep", "100"}, Subprocess::Options());
    g_nWatched = command.Pid();
    Interruptions::SetFinalAction(SayWhetherReaped);
    raise(SIGHUP);
    printf("not ended\n");
  });
  EXPECT_EQ(128 + SIGHUP, r.status);
  EXPECT_EQ("final: command reaped\n" + std::to_string(SIGHUP) + "\n", r.out);
}

}  // namespace
