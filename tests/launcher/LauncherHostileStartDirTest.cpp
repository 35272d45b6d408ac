// Root runs a package from a directory that another user (nobody) owns and
// so can rename anything in: the owner moves "./ovsetup" or "xxextract.tmp"
// away and puts their own in its place at the moment that would redirect
// the launcher. Whatever was renamed, no program of theirs runs: the
// launcher works through the descriptors it holds, with /proc and without.
// And a "./ovsetup" or "xxextract.tmp" of another user's run is refused,
// naming that user, before anything is touched.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::ExtractingLine;
using orvex_test::MakeDirs;
using orvex_test::NobodyUid;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::WriteFile;

// The command that runs pkg in run in a mount namespace whose /proc is
// gone, as in a bare chroot: the launcher keeps the process id it is given.
std::vector<std::string> WithoutProc(const std::string& run, const std::string& pkg) {
  return {"unshare",
          "--mount",
          "--propagation",
          "private",
          "sh",
          "-c",
          "umount -l /proc && cd \"$0\" && exec \"$1\"",
          run,
          pkg};
}

#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

bool CanHideProc() {
  return geteuid() == 0 && orvex_test::RunShell("command -v unshare").status == 0;
}

class LauncherHostileStartDirTest : public orvex_test::LauncherFixture {
 protected:
  void SetUp() override {
    if (!orvex_test::CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
    chmod(tmp_.path().c_str(), 0755);
  }

  // A start directory of nobody's, mode 0755.
  std::string HostileDir(const std::string& name) {
    const std::string dir = RunDir(name);
    EXPECT_EQ(0, chown(dir.c_str(), NobodyUid(), NobodyUid()));
    return dir;
  }

  // Runs fn as nobody in a child; true when it ended with 0.
  bool AsNobody(const std::function<int()>& fn) {
    return orvex_test::RunInChild([&]() {
             orvex_test::BecomeUser(NobodyUid());
             _exit(fn() == 0 ? 0 : 1);
           }).status == 0;
  }

  // nobody's own tree in dir/name: a "Bin/setup" and its script forms that
  // leave marker_ when they run.
  void PlantTree(const std::string& dir, const std::string& name) {
    ASSERT_TRUE(AsNobody([&]() {
      const std::string tree = dir + "/" + name;
      const std::string script = "#!/bin/sh\n: > '" + marker_ + "'\n";
      if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/Bin").c_str(), 0755) != 0) return 1;
      for (const char* form : {"/Bin/setup", "/Bin/setup.sh"}) {
        FILE* f = fopen((tree + form).c_str(), "w");
        if (f == nullptr) return 1;
        fputs(script.c_str(), f);
        fclose(f);
        chmod((tree + form).c_str(), 0755);
      }
      return 0;
    }));
  }

  // Where the file that the planted programs leave may be made by root.
  const std::string marker_ = tmp_.Sub("planted-ran");
};

// The launcher is held in its last write of the unpacking (the newline
// after the dots) by a full pipe on its standard output: the tree is
// unpacked, the second stage not yet started. The owner of the start
// directory then renames "./ovsetup" away and puts a tree of theirs there.
TEST_F(LauncherHostileStartDirTest, WorkDirectorySwappedBeforeTheHandoverRunsNothingOfTheirs) {
  static const struct {
    const char* name;
    const char* tag;
    bool bHideProc;
  } kCases[] = {{"tgz, /proc", "tgz", false},
                {"bz2, /proc", "bz2", false},
                {"bz2, no /proc", "bz2", true},
                {"tgz, no /proc", "tgz", true}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.bHideProc && !CanHideProc()) continue;
    unlink(marker_.c_str());
    const std::string pkg = Build({"--payload", Tree(), "--tag", c.tag}, "pkg" + std::to_string(n));
    const std::string run = HostileDir("run" + std::to_string(n++));
    PlantTree(run, "theirs");

    int out[2];
    ASSERT_EQ(0, pipe(out));
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    const int nPipe = fcntl(out[1], F_GETPIPE_SZ);
    const std::string line = ExtractingLine(orvex_test::ExpectedDots(ArchiveSize(pkg)));
    ASSERT_LT(static_cast<int>(line.size()), nPipe);
    // Room for exactly the line: the newline after it waits.
    const std::string fill(static_cast<size_t>(nPipe) - line.size(), 'f');
    ASSERT_EQ(static_cast<ssize_t>(fill.size()), write(out[1], fill.data(), fill.size()));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      freopen("/dev/null", "w", stderr);
      orvex_test::RunOptions opts;
      opts.cwd = run;
      orvex_test::ApplyChildOptions(opts);
      orvex_test::ExecArgv(c.bHideProc ? WithoutProc(run, pkg) : std::vector<std::string>{pkg});
    }
    close(out[1]);
    // Blocked in a write to its standard output, the pipe full.
    const std::string blocked = std::to_string(SYS_write) + " 0x1 ";
    bool bHeld = false;
    for (int waited = 0; waited < 20000 && !bHeld; waited += 5) {
      int nQueued = 0;
      ioctl(out[0], FIONREAD, &nQueued);
      bHeld = nQueued == nPipe && ReadFile("/proc/" + std::to_string(pid) + "/syscall")
                                          .compare(0, blocked.size(), blocked) == 0;
      if (!bHeld) usleep(5000);
    }
    EXPECT_TRUE(bHeld) << "the launcher never reached its last write";
    EXPECT_TRUE(AsNobody([&]() {
      return rename((run + "/ovsetup").c_str(), (run + "/gone").c_str()) != 0 ||
             rename((run + "/theirs").c_str(), (run + "/ovsetup").c_str()) != 0;
    })) << "the owner of the directory renames as they please";

    std::string text;
    char buf[4096];
    for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, got);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_FALSE(PathExists(marker_)) << "their program ran as root";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(fill + line + "\nSTAGE2\n", text);
    // The second stage ran in the tree unpacked, under the name it has now.
    EXPECT_EQ(run + "/gone", ReadFile(run + "/stage2.txt").substr(0, run.size() + 5));
  }
}

// Without /proc the image runs by a name. The owner of the start directory
// puts a program of theirs at "xxextract.tmp" as soon as the image is
// written (the launcher is stopped for the swap); what runs is the image
// all the same, or nothing at all.
TEST_F(LauncherHostileStartDirTest, ImageSwappedWithoutProcRunsNothingOfTheirs) {
  if (!CanHideProc()) GTEST_SKIP() << "needs unshare for a mount namespace without /proc";
  for (const char* tag : {"bz2", "zip"}) {
    SCOPED_TRACE(tag);
    unlink(marker_.c_str());
    const std::string pkg = Build({"--payload", Tree(), "--tag", tag}, std::string("pkg-") + tag);
    const std::string run = HostileDir(std::string("run-") + tag);
    const std::string planted = run + "/planted";
    ASSERT_TRUE(AsNobody([&]() {
      FILE* f = fopen(planted.c_str(), "w");
      if (f == nullptr) return 1;
      fprintf(f, "#!/bin/sh\n: > '%s'\nexec %s\n", marker_.c_str(),
              strcmp(tag, "zip") == 0 ? "unzip -o \"$@\"" : "bzip2 -dc");
      fclose(f);
      return chmod(planted.c_str(), 0755);
    }));
    // An earlier run's tree of root's, to remove first, keeps the launcher a
    // while between the write and the run.
    ASSERT_EQ(0, orvex_test::RunShell("mkdir -p '" + run + "/ovsetup/old' && cd '" + run +
                                      "/ovsetup/old' && seq 1 3000 | xargs touch")
                     .status);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, run.c_str(), IN_CLOSE_WRITE), 0);
    const std::string out = tmp_.Sub(std::string("out-") + tag);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(125);
      orvex_test::RunOptions opts;
      opts.cwd = run;
      orvex_test::ApplyChildOptions(opts);
      orvex_test::ExecArgv(WithoutProc(run, pkg));
    }
    bool bSwapped = false;
    for (int waited = 0; !bSwapped && waited < 20000; waited += 10) {
      struct pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 10) != 1) continue;
      alignas(struct inotify_event) char events[4096];
      const ssize_t got = read(watch, events, sizeof events);
      for (ssize_t at = 0; got > 0 && at < got;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
        if (!bSwapped && e->len > 0 && strcmp(e->name, "xxextract.tmp") == 0) {
          kill(pid, SIGSTOP);
          bSwapped = rename(planted.c_str(), (run + "/xxextract.tmp").c_str()) == 0;
          kill(pid, SIGCONT);
        }
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
    }
    close(watch);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(bSwapped);
    EXPECT_FALSE(PathExists(marker_)) << "their program ran as root";
    const std::string text = ReadFile(out);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      EXPECT_NE(std::string::npos, text.find("STAGE2")) << text;
    } else {
      // A sanitized launcher cannot end cleanly without /proc (its leak
      // check reads it): there the message alone tells.
      EXPECT_TRUE(kSanitized || (WIFEXITED(status) && WEXITSTATUS(status) == 255)) << text;
      EXPECT_EQ(ExtractingLine(0) +
                    "\nError: xxextract.tmp was replaced by another file after it was written; "
                    "nothing of it was run\n",
                text);
    }
  }
}

// Another user's run in the same directory, or what it left: its
// "./ovsetup" or "xxextract.tmp" stays as it is, and the message names the
// user; nothing waits for that run to end.
TEST_F(LauncherHostileStartDirTest, AnotherUsersWorkFilesAreRefusedByName) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  static const struct {
    const char* name;
    bool bDir;
  } kCases[] = {{"ovsetup", true}, {"xxextract.tmp", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string run = RunDir(std::string("run-") + c.name);
    chmod(run.c_str(), 01777);  // shared, as /tmp
    const std::string theirs = run + "/" + c.name;
    ASSERT_TRUE(AsNobody([&]() {
      if (c.bDir) return mkdir(theirs.c_str(), 0755);
      const int fd = open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
      return fd < 0 ? 1 : close(fd);
    }));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"-s", "4838"}}) {
      ChildResult r = Run(pkg, args, run);
      EXPECT_EQ(255, r.status);
      if (args.empty()) {
        EXPECT_EQ(ExtractingLine(0) + "\nError: " + (c.bDir ? "./ovsetup" : "xxextract.tmp") +
                      " in this directory belongs to the user nobody, whose installation may be "
                      "running here; start the installer package from another directory, or "
                      "remove " +
                      (c.bDir ? "./ovsetup" : "xxextract.tmp") +
                      " once that installation has ended\n",
                  r.out);
      } else {
        EXPECT_EQ("", r.out);
      }
      struct stat st;
      ASSERT_EQ(0, lstat(theirs.c_str(), &st));
      EXPECT_EQ(NobodyUid(), st.st_uid);
    }
    EXPECT_EQ(std::vector<std::string>{c.name}, orvex_test::DirNames(run));
  }
}

}  // namespace
