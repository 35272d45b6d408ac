// A run interrupted while it unpacks, and two runs in one directory: the
// interrupted run leaves nothing behind, the second run is refused while the
// first one unpacks or its second stage runs, and nothing else holds the
// lock: neither another user nor a daemon that the second stage left.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::ExtractingLine;
using orvex_test::MakeDirs;
using orvex_test::NobodyUid;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::WriteFile;

const char kBusy[] =
    "\nError: another installation is running in this directory; wait until it has ended\n";

// Waits up to 20 s for path to exist.
bool AwaitPath(const std::string& path) {
  for (int waited = 0; waited < 20000; waited += 10) {
    if (PathExists(path)) return true;
    usleep(10 * 1000);
  }
  return PathExists(path);
}

// Waits up to 20 s for a whole line in the file at path; returns it.
std::string AwaitLine(const std::string& path) {
  for (int waited = 0; waited < 20000; waited += 10) {
    const std::string text = PathExists(path) ? ReadFile(path) : "";
    if (!text.empty() && text.back() == '\n') return text;
    usleep(10 * 1000);
  }
  return "";
}

class LauncherInterruptTest : public orvex_test::LauncherFixture {
 protected:
  // Starts the package in cwd with its output going nowhere, as user uid
  // when it is given (the test runs as root); the caller waits for it with
  // AwaitExit.
  pid_t Start(const std::string& pkg, const std::string& cwd, uid_t uid = -1) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      if (uid != static_cast<uid_t>(-1)) orvex_test::BecomeUser(uid);
      RunOptions opts;
      opts.cwd = cwd;
      orvex_test::ApplyChildOptions(opts);
      orvex_test::ExecArgv({pkg});
    }
    return pid;
  }

  // The exit status of pid (128 + N when signal N ended it), or -1 when it
  // has not ended within 20 s (it is then killed).
  int AwaitExit(pid_t pid) {
    for (int waited = 0; waited < 20000; waited += 10) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  // A bz2 package whose decompressor unpacks the first 20 KiB of the
  // archive, writes its process id to stalled_, and then stops without
  // reading on: the launcher is caught in the middle of the unpacking,
  // with part of the tree written.
  std::string StallingPackage() {
    const std::string tree = tmp_.Sub("big");
    orvex_test::MakeRecordingTree(tree);
    WriteFile(tree + "/noise.bin", orvex_test::Incompressible(1 << 20));
    const std::string stall = tmp_.Sub("stall");
    WriteFile(stall,
              "#!/bin/sh\nbzip2 -dc | head -c 20480\necho $$ > '" + stalled_ + "'\nexec sleep 30\n",
              0755);
    return Build({"--payload", tree, "--tag", "bz2", "--decompressor", stall}, "stalling");
  }

  const std::string stalled_ = tmp_.Sub("stalled");
};

TEST_F(LauncherInterruptTest, SignalDuringTheUnpackLeavesNothingBehind) {
  const std::string pkg = StallingPackage();
  for (int nSignal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(nSignal));
    unlink(stalled_.c_str());
    const std::string run = RunDir(std::string("run-") + std::to_string(nSignal));
    const pid_t pid = Start(pkg, run);
    const pid_t decompressor = static_cast<pid_t>(atol(AwaitLine(stalled_).c_str()));
    ASSERT_GT(decompressor, 0);
    ASSERT_TRUE(AwaitPath(run + "/ovsetup/Bin/setup.sh")) << "part of the tree is unpacked";
    EXPECT_TRUE(PathExists(run + "/xxextract.tmp"));

    ASSERT_EQ(0, kill(pid, nSignal));
    EXPECT_EQ(128 + nSignal, AwaitExit(pid));
    EXPECT_FALSE(PathExists(run + "/ovsetup"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
    EXPECT_EQ(std::vector<std::string>(), orvex_test::DirNames(run));
    EXPECT_NE(0, kill(decompressor, 0)) << "the unpack command's processes are gone";
    EXPECT_EQ(ESRCH, errno);
  }
}

TEST_F(LauncherInterruptTest, SecondRunInTheSameDirectoryIsRefusedWhileTheFirstUnpacks) {
  const std::string stalling = StallingPackage();
  const std::string other = Build({"--payload", Tree(), "--tag", "tgz"}, "other");
  const std::string run = RunDir("run");
  const pid_t first = Start(stalling, run);
  ASSERT_NE("", AwaitLine(stalled_));
  ASSERT_TRUE(AwaitPath(run + "/ovsetup/Bin/setup.sh"));

  ChildResult r = Run(other, {}, run);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(ExtractingLine(0) + kBusy, r.out);
  r = Run(other, {"-s", "4838"}, run);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(PathExists(run + "/ovsetup/Bin/setup.sh")) << "the first run's tree stays";
  EXPECT_TRUE(PathExists(run + "/xxextract.tmp"));

  // Another directory is free.
  r = Run(other, {}, RunDir("elsewhere"));
  EXPECT_EQ(0, r.status) << r.out;

  kill(first, SIGTERM);
  EXPECT_EQ(128 + SIGTERM, AwaitExit(first));
}

TEST_F(LauncherInterruptTest, SecondStageHoldsTheLockUntilItEnds) {
  const std::string holding = tmp_.Sub("holding");
  const std::string release = tmp_.Sub("release");
  MakeDirs(holding + "/Bin");
  WriteFile(holding + "/Bin/setup.sh",
            ": > '" + tmp_.Sub("running") + "'\n" + "i=0\nwhile [ ! -e '" + release +
                "' ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n",
            0644);
  const std::string first = Build({"--payload", holding, "--tag", "tgz"}, "first");
  const std::string second = Build({"--payload", Tree(), "--tag", "tgz"}, "second");
  const std::string run = RunDir("run");
  const pid_t pid = Start(first, run);
  ASSERT_TRUE(AwaitPath(tmp_.Sub("running")));

  ChildResult r = Run(second, {}, run);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(ExtractingLine(0) + kBusy, r.out);

  WriteFile(release, "");
  EXPECT_EQ(0, AwaitExit(pid));
  r = Run(second, {}, run);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
}

// Any user who can read a directory can flock it; the launcher's lock is
// none of that user's business.
TEST_F(LauncherInterruptTest, AnotherUsersLockOnTheDirectoryBlocksNothing) {
  if (!orvex_test::CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  const std::string pkg = Build({"--payload", Tree(), "--tag", "tgz"}, "pkg");
  const std::string run = RunDir("run");
  chmod(tmp_.path().c_str(), 0755);
  orvex_test::HeldFlocks flocks(NobodyUid(), {run, tmp_.path()});
  ASSERT_TRUE(flocks.held()) << "nobody holds both directories";
  ChildResult r = Run(pkg, {}, run);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
}

// A server that the second stage starts as a daemon lives on after the
// installation; the directory is free for the next run all the same.
TEST_F(LauncherInterruptTest, DaemonLeftByTheSecondStageHoldsNoLock) {
  const std::string daemon = tmp_.Sub("daemon.pid");
  const std::string tree = tmp_.Sub("starting");
  MakeDirs(tree + "/Bin");
  WriteFile(tree + "/Bin/setup.sh",
            "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + daemon +
                "' </dev/null >/dev/null 2>&1 &\n",
            0644);
  const std::string first = Build({"--payload", tree, "--tag", "tgz"}, "first");
  const std::string second = Build({"--payload", Tree(), "--tag", "tgz"}, "second");
  const std::string run = RunDir("run");
  ChildResult r = Run(first, {"-s", "4838"}, run);
  EXPECT_EQ(0, r.status) << r.out;
  const pid_t pid = static_cast<pid_t>(atol(AwaitLine(daemon).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, kill(pid, 0)) << "the daemon lives";

  r = Run(second, {}, run);
  kill(pid, SIGKILL);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
}

// Read permission plays no part in the lock: a start directory that its
// user can write to and enter but not list is locked as any other.
TEST_F(LauncherInterruptTest, StartDirectoryThatCannotBeReadIsLockedToo) {
  if (!orvex_test::CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  const std::string stalling = StallingPackage();
  const std::string other = Build({"--payload", Tree(), "--tag", "tgz"}, "other");
  chmod(tmp_.path().c_str(), 0755);
  WriteFile(stalled_, "", 0666);
  ASSERT_EQ(0, chown(stalled_.c_str(), NobodyUid(), NobodyUid()));
  const std::string run = RunDir("unreadable");
  ASSERT_EQ(0, chown(run.c_str(), NobodyUid(), NobodyUid()));
  ASSERT_EQ(0, chmod(run.c_str(), 0300));

  const pid_t first = Start(stalling, run, NobodyUid());
  ASSERT_NE("", AwaitLine(stalled_));
  ASSERT_TRUE(AwaitPath(run + "/ovsetup/Bin/setup.sh"));
  ChildResult r = RunAs(NobodyUid(), other, {}, run);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(ExtractingLine(0) + kBusy, r.out);
  EXPECT_TRUE(PathExists(run + "/ovsetup/Bin/setup.sh")) << "the first run's tree stays";
  kill(first, SIGTERM);
  EXPECT_EQ(128 + SIGTERM, AwaitExit(first));
}

// Started ignoring SIGHUP (as under nohup), the package is not interrupted
// by a hangup, and its second stage still ignores it.
TEST_F(LauncherInterruptTest, IgnoredHangupStaysIgnored) {
  const std::string pkg = StallingPackage();
  const std::string run = RunDir("nohup");
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    freopen("/dev/null", "w", stdout);
    RunOptions opts;
    opts.cwd = run;
    orvex_test::ApplyChildOptions(opts);
    orvex_test::ExecArgv({pkg});
  }
  ASSERT_NE("", AwaitLine(stalled_));
  ASSERT_EQ(0, kill(pid, SIGHUP));
  usleep(200 * 1000);
  EXPECT_TRUE(PathExists(run + "/ovsetup/Bin/setup.sh")) << "a hangup is no interruption here";
  ASSERT_EQ(0, kill(pid, SIGTERM));
  EXPECT_EQ(128 + SIGTERM, AwaitExit(pid));

  const std::string other = Build({"--payload", Tree(), "--tag", "tgz"}, "other");
  const std::string run2 = RunDir("handed-over");
  ChildResult r = orvex_test::RunInChild(
      [&]() {
        signal(SIGHUP, SIG_IGN);
        orvex_test::ExecArgv({other});
      },
      [&]() {
        RunOptions opts;
        opts.cwd = run2;
        return opts;
      }());
  EXPECT_EQ(0, r.status) << r.out;
  const std::string record = ReadFile(run2 + "/stage2.txt");
  const size_t at = record.find("SigIgn:");
  ASSERT_NE(std::string::npos, at) << record;
  const unsigned long long mask = strtoull(record.c_str() + at + 7, nullptr, 16);
  EXPECT_NE(0u, mask & (1ULL << (SIGHUP - 1))) << record;
}

}  // namespace

// Another user makes "/tmp/orvex-locks-<uid>" of root's first. Where there
// is no "/run/user/0" (here: a mount namespace with /run empty and
// read-only, and /tmp and /root of its own), root's runs lock in root's home
// directory all the same and still keep each other out; only when the home
// directory will not do either does a run go on unlocked, and it says so
// also when it is silent.
TEST_F(LauncherInterruptTest, SquattedTmpLockDirectoryStillKeepsTheUsersRunsApart) {
  if (!orvex_test::CanActAsNobody() || orvex_test::RunShell("command -v unshare").status != 0) {
    GTEST_SKIP() << "needs root, the user nobody and unshare";
  }
  const std::string holding = tmp_.Sub("holding");
  MakeDirs(holding + "/Bin");
  WriteFile(holding + "/Bin/setup.sh",
            ": > /tmp/running\ni=0\nwhile [ ! -e /tmp/release ] && [ $i -lt 200 ]; do sleep 0.1; "
            "i=$((i+1)); done\n",
            0644);
  Build({"--payload", holding, "--tag", "tgz"}, "first");
  Build({"--payload", Tree(), "--tag", "tgz"}, "second");
  const struct passwd* pw = getpwuid(NobodyUid());
  ASSERT_NE(nullptr, pw);
  static const struct {
    const char* name;
    const char* homeMode;  // of root's home directory in the namespace
    bool bLocked;
  } kCases[] = {{"home of root's alone", "0700", true},
                {"home that others can write to", "0777", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string script =
        "set -e; cd \"$0\"\n"
        "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
        "mount -t tmpfs -o mode=0755,ro tmpfs /run\n"
        "mount -t tmpfs -o mode=" +
        std::string(c.homeMode) +
        " tmpfs \"$HOME_DIR\"\n"
        "cp first second /tmp/ && mkdir /tmp/run && cd /tmp/run\n"
        "setpriv --reuid=\"$1\" --regid=\"$2\" --clear-groups mkdir -m 0777 /tmp/orvex-locks-0\n"
        "set +e\n"
        "/tmp/first -s 4838 > /tmp/first.out 2>&1 &\n"
        "i=0; while [ ! -e /tmp/running ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
        "/tmp/second -s 4838 > /tmp/second.out 2>&1; echo \"second $?\"\n"
        ": > /tmp/release; wait $!; echo \"first $?\"\n"
        "cat /tmp/second.out\n";
    orvex_test::RunOptions opts;
    opts.env = {{"HOME_DIR", getpwuid(0)->pw_dir}};
    ChildResult r = orvex_test::RunProgram(
        {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, tmp_.path(),
         std::to_string(NobodyUid()), std::to_string(pw->pw_gid)},
        opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("first 0\n")) << r.out;
    if (c.bLocked) {
      EXPECT_EQ("second 255\nfirst 0\n", r.out) << "a silent refusal prints nothing";
    } else {
      EXPECT_EQ(0u, r.out.find("second 0\nfirst 0\n\nWarning: no lock could be taken on this "
                               "directory: "))
          << r.out;
      EXPECT_NE(std::string::npos, r.out.find("/tmp/orvex-locks-0 is not a directory of this "
                                              "user's alone. Another installation started here "
                                              "meanwhile would disturb this one.\nSTAGE2\n"))
          << r.out;
    }
  }
}
