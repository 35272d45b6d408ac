// Subprocess with real programs: what a child is given, how its end is told,
// and what Run collects.
#include "sys/Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/ScopedFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::Joined;
using orvex_test::RunInChild;

TEST(SubprocessTest, RunTellsHowTheProgramEndedAndCollectsWhatItSaid) {
  static const struct {
    std::vector<std::string> argv;
    int status;
    std::string output;
  } kCases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\nerr\n"},
      {{"true"}, 0, ""},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
      {{"/nonexistent/program", "x"},
       Subprocess::kExecFailed,
       "/nonexistent/program: No such file or directory\n"},
  };
  for (const auto& c : kCases) {
    std::string out;
    EXPECT_EQ(c.status, Subprocess::Run(c.argv, &out)) << Joined(c.argv);
    EXPECT_EQ(c.output, out) << Joined(c.argv);
  }
  errno = 0;
  EXPECT_EQ(-1, Subprocess::Run({}, nullptr));
  EXPECT_EQ(EINVAL, errno);
}

TEST(SubprocessTest, RunKeepsTheFirst64KiBOfAnEndlessTalker) {
  std::string out;
  EXPECT_EQ(0, Subprocess::Run({"sh", "-c", "head -c 1000000 /dev/zero"}, &out));
  EXPECT_GE(out.size(), 65536u);
  EXPECT_LT(out.size(), 65536u + 4096u);
}

TEST(SubprocessTest, RunTellsOfTheChildWhileItRuns) {
  std::vector<pid_t> told;
  std::string out;
  ASSERT_EQ(0, Subprocess::Run({"sh", "-c", "echo $$"}, &out,
                               [&told](pid_t pid) { told.push_back(pid); }));
  ASSERT_EQ(2u, told.size());
  EXPECT_EQ(std::to_string(told[0]) + "\n", out) << "the id of the child itself";
  EXPECT_EQ(0, told[1]) << "once reaped";
}

// The child starts with SIGINT, SIGTERM, SIGHUP and SIGPIPE at their
// defaults and nothing blocked, whatever the parent ignores and holds back.
TEST(SubprocessTest, RunStartsTheProgramWithDefaultSignals) {
  ChildResult r = RunInChild([]() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, nullptr);
    std::string out;
    Subprocess::Run({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, &out);
    fputs(out.c_str(), stdout);
  });
  EXPECT_EQ(0, r.status) << r.err;
  const size_t at = r.out.find("SigIgn:\t");
  ASSERT_NE(std::string::npos, at) << r.out;
  const unsigned long long ignored = strtoull(r.out.c_str() + at + 8, nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    EXPECT_EQ(0u, ignored & (1ULL << (sig - 1))) << "signal " << sig << " ignored: " << r.out;
  }
  EXPECT_EQ(0u, r.out.find("SigBlk:\t0000000000000000\n")) << r.out;
}

// Start with every option: the descriptors, directory and environment, the
// hooks around the fork, the message of a program that cannot run, and
// Wait's account of each end.
TEST(SubprocessTest, StartGivesTheChildItsOptionsAndWaitTellsItsEnd) {
  orvex_test::TempDir tmp("subprocess");
  static const struct {
    std::string script;
    int rc;
    std::string why;
    int exit;
  } kCases[] = {
      {"read line; echo \"$line $(pwd) $ORVEX_PROBE\"; echo err >&2", 0, "", 0},
      {"exit 2", -1, "exit status 2", 2},
      {"kill -KILL $$", -1, "killed by signal 9", -1},
  };
  for (const auto& c : kCases) {
    int in[2], out[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    ScopedFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
    Subprocess::Options opts;
    opts.fdIn = inRead.get();
    opts.fdOut = opts.fdErr = outWrite.get();
    opts.szCwd = tmp.path().c_str();
    opts.env = {"ORVEX_PROBE=probe value"};
    std::vector<std::string> hooks;
    opts.beforeFork = [&hooks] { hooks.push_back("before"); };
    opts.afterFork = [&hooks](pid_t pid) { hooks.push_back(pid > 0 ? "after" : "failed"); };
    const pid_t pid = Subprocess::Start({"sh", "-c", c.script}, opts);
    ASSERT_GT(pid, 0) << c.script;
    inRead.Close();
    outWrite.Close();
    ASSERT_EQ(6, write(inWrite.get(), "input\n", 6));
    inWrite.Close();
    std::string said;
    char buf[256];
    for (ssize_t n; (n = read(outRead.get(), buf, sizeof buf)) > 0;) said.append(buf, n);
    pid_t ended = 0;
    std::string why;
    int nExit = 0;
    EXPECT_EQ(c.rc, Subprocess::Wait(pid, why, &nExit, [&ended](pid_t p) { ended = p; }))
        << c.script;
    EXPECT_EQ(c.why, why) << c.script;
    EXPECT_EQ(c.exit, nExit) << c.script;
    EXPECT_EQ(pid, ended) << c.script;
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), hooks) << c.script;
    if (c.rc == 0) {
      EXPECT_EQ("input " + tmp.path() + " probe value\nerr\n", said);
    }
  }

  int errs[2];
  ASSERT_EQ(0, pipe2(errs, O_CLOEXEC));
  ScopedFd errRead(errs[0]), errWrite(errs[1]);
  Subprocess::Options opts;
  opts.fdErr = errWrite.get();
  opts.szWho = "tester";
  const pid_t pid = Subprocess::Start({"/nonexistent/program"}, opts);
  errWrite.Close();
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(errRead.get(), buf, sizeof buf)) > 0;) said.append(buf, n);
  std::string why;
  EXPECT_EQ(-1, Subprocess::Wait(pid, why));
  EXPECT_EQ("could not be run", why);
  EXPECT_EQ("tester: cannot run /nonexistent/program (No such file or directory)\n", said);
}

}  // namespace
