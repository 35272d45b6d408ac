// Subprocess with real programs and functions: what a child is given, how
// its end is told, what Run collects, and that an owner leaves no child
// behind.
#include "sys/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sys/Interruptions.h"
#include "sys/ScopedFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;

std::string ReadAll(int fd) {
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  return said;
}

// True when every writer of fd has closed it within nMs milliseconds (a
// guard against a hang, not a measure).
bool EndsWithin(int fd, int nMs) {
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, nMs) > 0) {
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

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

// Start with the descriptors, directory and environment, the message of a
// program that cannot run, and Wait's account of each end.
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
    Subprocess child;
    ASSERT_EQ(0, child.Start({"sh", "-c", c.script}, opts)) << c.script;
    EXPECT_TRUE(child.IsRunning());
    EXPECT_GT(child.Pid(), 0);
    inRead.Close();
    outWrite.Close();
    ASSERT_EQ(6, write(inWrite.get(), "input\n", 6));
    inWrite.Close();
    std::string said = ReadAll(outRead.get());
    std::string why;
    int nExit = 0;
    EXPECT_EQ(c.rc, child.Wait(why, &nExit)) << c.script;
    EXPECT_EQ(c.why, why) << c.script;
    EXPECT_EQ(c.exit, nExit) << c.script;
    EXPECT_FALSE(child.IsRunning()) << c.script;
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
  Subprocess missing;
  ASSERT_EQ(0, missing.Start({"/nonexistent/program"}, opts));
  errWrite.Close();
  std::string said = ReadAll(errRead.get());
  std::string why;
  EXPECT_EQ(-1, missing.Wait(why));
  EXPECT_EQ("could not be run", why);
  EXPECT_EQ("tester: cannot run /nonexistent/program (No such file or directory)\n", said);

  Subprocess never;
  EXPECT_EQ(-1, never.Start({}, Subprocess::Options()));
  EXPECT_EQ(-1, never.Wait(why));
  EXPECT_EQ("could not be started (Invalid argument)", why);
}

// The launcher's way: a program file apart from argv[0], a directory
// entered by its descriptor, a report descriptor at a number of its own, one
// descriptor kept from the child and a close-on-exec one passed to it.
TEST(SubprocessTest, StartMovesPassesAndKeepsDescriptors) {
  orvex_test::TempDir tmp("subprocess-fds");
  ScopedFd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ScopedFd kept(open("/dev/null", O_RDONLY));  // inheritable: only the option keeps it back
  ScopedFd passed(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(dir.get() >= 0 && kept.get() >= 0 && passed.get() >= 0);
  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  ScopedFd reportRead(report[0]), reportWrite(report[1]);
  Subprocess::Options opts;
  opts.szProgram = "/bin/sh";
  opts.fdCwd = dir.get();
  opts.fdExtra = reportWrite.get();
  opts.nExtraAt = 7;
  opts.fdKeepFrom = kept.get();
  opts.fdPass = passed.get();
  const std::string script = "{ echo \"$0 $(pwd)\"; [ -e /proc/self/fd/" +
                             std::to_string(kept.get()) +
                             " ] && echo kept-open; [ -e /proc/self/fd/" +
                             std::to_string(passed.get()) + " ] && echo passed; } >&7";
  Subprocess child;
  ASSERT_EQ(0, child.Start({"renamed-sh", "-c", script}, opts));
  reportWrite.Close();
  EXPECT_EQ("renamed-sh " + tmp.path() + "\npassed\n", ReadAll(reportRead.get()));
  std::string why;
  EXPECT_EQ(0, child.Wait(why)) << why;
}

// A child still running when its owner goes (or takes another) is killed and
// reaped: no zombie, no survivor; a child in a group of its own takes its
// whole group along.
TEST(SubprocessTest, DestructionKillsAndReapsTheChildAndItsGroup) {
  static const struct {
    const char* name;
    bool bGroup;
    bool bMoveAssign;  // ended by assigning another owner over it
    const char* script;
  } kCases[] = {
      {"plain", false, false, "echo ready; exec sleep 100"},
      {"group with grandchildren", true, false, "sleep 100 & sleep 100 & echo ready; wait"},
      {"replaced by a move", true, true, "sleep 100 & echo ready; wait"},
  };
  for (const auto& c : kCases) {
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    ScopedFd outRead(out[0]), outWrite(out[1]);
    Subprocess::Options opts;
    opts.fdOut = outWrite.get();
    opts.bOwnGroup = c.bGroup;
    pid_t pid = 0;
    {
      Subprocess child;
      ASSERT_EQ(0, child.Start({"sh", "-c", c.script}, opts)) << c.name;
      pid = child.Pid();
      char ready[6];
      ASSERT_EQ(6, read(outRead.get(), ready, sizeof ready)) << c.name;
      if (c.bMoveAssign) {
        Subprocess other;
        ASSERT_EQ(0, other.Start({"true"}, Subprocess::Options()));
        child = std::move(other);
        EXPECT_FALSE(other.IsRunning()) << c.name;
        EXPECT_NE(pid, child.Pid()) << c.name;
      }
    }
    int st = 0;
    errno = 0;
    EXPECT_EQ(-1, waitpid(pid, &st, WNOHANG)) << c.name << ": left unreaped";
    EXPECT_EQ(ECHILD, errno) << c.name;
    // Every process of the command held the pipe: its end shows they are
    // all gone.
    outWrite.Close();
    EXPECT_TRUE(EndsWithin(outRead.get(), 20000)) << c.name << ": a process survived";
  }
}

TEST(SubprocessTest, ReleaseLeavesTheChildRunning) {
  pid_t pid = 0;
  {
    Subprocess child;
    ASSERT_EQ(0, child.Start({"sleep", "100"}, Subprocess::Options()));
    pid = child.Pid();
    EXPECT_EQ(pid, child.Release());
    EXPECT_FALSE(child.IsRunning());
    EXPECT_EQ(0, child.Release()) << "nothing left to release";
  }
  int st = 0;
  EXPECT_EQ(0, waitpid(pid, &st, WNOHANG)) << "still running after its owner went";
  ASSERT_EQ(0, kill(pid, SIGKILL));
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

// A function run in a forked child: its result, what it writes, a signal
// that ends it, and that output buffered in the parent is not written twice.
TEST(SubprocessTest, StartFunctionRunsTheFunctionInAChild) {
  static const struct {
    const char* name;
    int (*fn)();
    int rc;
    std::string why;
    std::string said;
  } kCases[] = {
      {"result 0", []() { return printf("from the child") < 0 ? 1 : 0; }, 0, "", "from the child"},
      {"result 7", []() { return 7; }, -1, "exit status 7", ""},
      {"signal", []() { return raise(SIGTERM) == 0 ? 0 : 1; }, -1, "killed by signal 15", ""},
  };
  for (const auto& c : kCases) {
    ChildResult r = RunInChild([&c]() {
      printf("parent|");  // buffered at the fork
      Subprocess child;
      if (child.StartFunction(c.fn, Subprocess::Options()) != 0) return;
      std::string why;
      const int rc = child.Wait(why);
      printf("|%d %s", rc, why.c_str());
    });
    EXPECT_EQ(0, r.status) << c.name << r.err;
    EXPECT_EQ("parent|" + c.said + "|" + std::to_string(c.rc) + " " + c.why, r.out) << c.name;
  }
}

// A detached child is no longer its owner's; the record reaps it without
// waiting once it has ended, and then no longer signals its number.
TEST(SubprocessTest, DetachedChildIsReapedAtTheNextWait) {
  pid_t pid = 0;
  {
    Subprocess child;
    ASSERT_EQ(0, child.StartFunction([]() { return 0; }, Subprocess::Options()));
    pid = child.Detach();
    EXPECT_GT(pid, 0);
  }
  siginfo_t info;
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
  EXPECT_EQ(0, Interruptions::SignalChild(pid, 0)) << "known until reaped";
  std::string out;
  EXPECT_EQ(0, Subprocess::Run({"true"}, &out));
  errno = 0;
  EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG)) << "reaped by the record";
  EXPECT_EQ(ECHILD, errno);
  EXPECT_EQ(-1, Interruptions::SignalChild(pid, 0));
}

TEST(SubprocessTest, SystemReturnsWhatSystemWould) {
  static const char* const kCommands[] = {"exit 3", "true", "kill -TERM $$", "exec /nonexistent/x"};
  for (const char* szCmd : kCommands) {
    ChildResult r = RunInChild([szCmd]() {
      const int nOurs = Subprocess::System(szCmd);
      const int nTheirs = system(szCmd);
      printf("%d %d", nOurs, nTheirs);
    });
    const size_t blank = r.out.find(' ');
    ASSERT_NE(std::string::npos, blank) << szCmd << r.out;
    EXPECT_EQ(r.out.substr(blank + 1), r.out.substr(0, blank)) << szCmd;
  }
  EXPECT_NE(0, Subprocess::System(nullptr));
}

}  // namespace
