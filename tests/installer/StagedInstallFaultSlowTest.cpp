// Faults during a reinstall by a small installer on the framework
// (StagedSetup.cpp beside this file, whose install is a StagedInstall) over
// a working installation: a SIGKILL at every moment the installer waits for
// a command or renames an entry, SIGTERM, SIGINT and SIGHUP at several of
// them (strace delivers the signal at the installer's n-th call), and a
// full disk at many levels of free space.
//
// The payload comes in two generations; every file carries its generation,
// and the installer's check passes only on a whole tree of one generation
// whose config file names that tree and that generation. So after every
// case exactly one generation must pass the check on the install directory,
// and the ".old" backups must pass it as a whole tree of the earlier one.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/PasswordTool.h"
#include "tests/installer/ManifestCheck.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CpuFiles.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_STAGED_SETUPS
#define ORVEX_STAGED_SETUPS ""
#endif

namespace orvex_test {
namespace {

// The installer's waits for its commands (the copy, the checks, the
// clean-up) and its renames, whichever call the system library makes.
const std::vector<std::string> kMoments = {"wait4", "rename", "renameat", "renameat2"};

class StagedInstallFaultTest : public ::testing::TestWithParam<CpuFile> {
 protected:
  StagedInstallFaultTest()
      : dir_("staged-faults"), inst_(dir_.Sub("inst")), start_(dir_.Sub("start")) {
    for (int generation : {1, 2, 3})
      WriteFile(AnswerFile(generation), "AdminPassword=" + Password(generation) + "\n");
  }

  // Each generation's administrator has a password of its own.
  static std::string Password(int generation) {
    return "password-of-generation-" + std::to_string(generation);
  }
  std::string AnswerFile(int generation) const {
    return dir_.Sub("generation-" + std::to_string(generation) + ".cfg");
  }

  // The payload tree of a generation, made by the program itself; big adds
  // 24 MB, so that the copy takes a while.
  std::string Payload(int generation, bool big = false) {
    const std::string tree =
        dir_.Sub("payload-" + std::to_string(generation) + (big ? "-big" : ""));
    if (!PathExists(tree)) {
      ChildResult r = RunProgram(
          {GetParam().path, "--make-payload", tree, std::to_string(generation), big ? "24" : "0"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return tree;
  }

  // "<start>/ovsetup" made anew from a payload tree, as the launcher would.
  void FreshWorkDir(const std::string& payload) {
    RemoveTree(start_ + "/ovsetup");
    MakeDirs(start_);
    ChildResult r = RunProgram({"cp", "-a", payload, start_ + "/ovsetup"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The installer's command line for a generation; mode "-s" is silent,
  // "-p" non-interactive with progress dots.
  std::vector<std::string> Setup(int generation, const char* mode,
                                 const std::vector<std::string>& more = {}) const {
    std::vector<std::string> argv = {"./Bin/setup", "--generation", std::to_string(generation),
                                     mode,          "4838",         "-d",
                                     inst_,         "-cfg",         AnswerFile(generation)};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  RunOptions InWorkDir() const {
    RunOptions opts;
    opts.cwd = start_ + "/ovsetup";
    opts.merge_stderr = true;
    opts.timeout_ms = 60000;
    return opts;
  }

  // Runs the installer in the work directory behind prefix (strace and its
  // options) when given.
  ChildResult RunSetup(const std::vector<std::string>& argv,
                       const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> all = prefix;
    all.insert(all.end(), argv.begin(), argv.end());
    return RunProgram(all, InWorkDir());
  }

  // Generation 1 installed (twice, so that it has ".old" backups of its
  // own) once, and kept aside; each case starts from a copy of it.
  void InstallEarlier(bool twice) {
    const std::string kept = dir_.Sub(twice ? "earlier-twice" : "earlier");
    if (!PathExists(kept)) {
      RemoveTree(inst_);
      for (int i = 0; i < (twice ? 2 : 1); ++i) {
        FreshWorkDir(Payload(1));
        ChildResult r = RunSetup(Setup(1, "-s"));
        ASSERT_EQ(r.status, 0) << r.out;
      }
      ASSERT_EQ(Installed(), 1) << check_;
      ASSERT_EQ(RunProgram({"cp", "-a", inst_, kept}).status, 0);
    }
    RemoveTree(inst_);
    ChildResult r = RunProgram({"cp", "-a", kept, inst_});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The generation of which the install directory holds a whole
  // installation (its check passes, and the administrator's password file is
  // of that generation's password), 0 for none (check_ says why). With
  // ".old": the generation of the backups, a whole tree too.
  int Installed(const std::string& suffix = "") {
    ChildResult r = RunProgram(
        {GetParam().path, "--check-tree", inst_, inst_ + "/staged.cfg" + suffix, suffix});
    check_ = r.out;
    if (r.status != 0) return 0;
    const int generation = atoi(r.out.c_str() + strlen("generation "));
    if (!suffix.empty()) return generation;
    const std::string realm = ReadKeyValues(inst_ + "/staged.cfg")["AdminRealm"];
    char digest[33];
    PasswordTool::MakePasswordEntry("admin", realm.c_str(), Password(generation).c_str(), digest);
    if (ReadFile(inst_ + "/adm_b_db/users/admin") != std::string(digest) + ";*;1\n") {
      check_ = "the administrator's password file is not of generation " +
               std::to_string(generation) + "\n";
      return 0;
    }
    return generation;
  }

  // Whether a stage is left, under its own name or under the name of the
  // outcome that a run killed while removing it gave it.
  bool AnyStage() const {
    return PathExists(inst_ + "/.orvex-setup") || PathExists(inst_ + "/.orvex-setup.installed") ||
           PathExists(inst_ + "/.orvex-setup.undone");
  }

  // The generation that the next run's report of an earlier run says the
  // directory holds: 2 (the reinstall's), 1 (the earlier one), 0 when it
  // reports none.
  static int SaidGeneration(const std::string& out) {
    for (const char* later : {"it is finished now", "the directory holds that installation"}) {
      if (out.find(later) != std::string::npos) return 2;
    }
    for (const char* earlier : {"its changes were undone", "stopped before it changed anything",
                                "the directory holds the installation it found"}) {
      if (out.find(earlier) != std::string::npos) return 1;
    }
    return 0;
  }

  static std::string LastLine(const std::string& out) {
    size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    size_t begin = out.find_last_of('\n', end);
    return out.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin + 1));
  }

  // Every call of each of kMoments that the reinstall of generation 2 over
  // generation 1 makes, counted on one traced reinstall.
  std::map<std::string, int> CountMoments(bool twice) {
    InstallEarlier(twice);
    FreshWorkDir(Payload(2, true));
    ChildResult r;
    std::map<std::string, int> counts = CountSyscalls(kMoments, Setup(2, "-p"), InWorkDir(), &r);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Installed(), 2) << check_;
    // The copy and the two checks; the journal, the moves and the commit.
    EXPECT_GE(counts["wait4"], 3);
    EXPECT_GE(counts["rename"] + counts["renameat"] + counts["renameat2"], 6);
    return counts;
  }

  TempDir dir_;
  std::string inst_;
  std::string start_;
  std::string check_;  // what the last check said
};

// A SIGKILL at every wait and every rename of a reinstall; then the next run
// finishes or undoes what was left before anything else, says so, and is
// refused (the installer's own refusal before staging).
TEST_P(StagedInstallFaultTest, KilledAtEveryMomentTheNextRunLeavesOneWholeGeneration) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::map<std::string, int> counts = CountMoments(true);
  int tried = 0, stages = 0, lost = 0, earlier = 0, later = 0, finished = 0, undone = 0;
  for (const auto& moment : counts) {
    for (int when = 1; when <= moment.second; ++when) {
      SCOPED_TRACE("SIGKILL at " + moment.first + " " + std::to_string(when));
      InstallEarlier(true);
      FreshWorkDir(Payload(2, true));
      // With progress dots: their child must not outlive the installer either.
      ChildResult r = RunSetup(Setup(2, "-p"), StraceInject(moment.first, "KILL", when));
      if (r.signal != SIGKILL) {
        EXPECT_EQ(r.status, 0) << r.out;  // this run made fewer calls
        continue;
      }
      ++tried;
      EXPECT_EQ(LeftProcesses(dir_.path()), "") << "a process of the installer is left";
      const bool stage = AnyStage();
      stages += stage;

      FreshWorkDir(Payload(1));
      ChildResult next = RunSetup(Setup(3, "-p", {"--refuse"}));
      EXPECT_EQ(next.status, 1) << next.out;
      EXPECT_NE(next.out.find("told to refuse"), std::string::npos) << next.out;
      EXPECT_EQ(next.out.find("An earlier run of the installer into " + inst_) != std::string::npos,
                stage)
          << next.out;
      EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup")) << next.out;
      const int generation = Installed();
      EXPECT_TRUE(generation == 1 || generation == 2) << check_;
      lost += generation == 0;
      earlier += generation == 1;
      later += generation == 2;
      // What the next run says it did is what the directory holds, and so
      // is what the manifest describes.
      const int said = SaidGeneration(next.out);
      if (said == 2) ++finished;
      if (said == 1) ++undone;
      if (said != 0) {
        EXPECT_EQ(generation, said) << next.out;
      }
      EXPECT_EQ(ManifestMismatch(inst_), "") << next.out;
      // Either way the backups are a whole earlier installation: its own
      // earlier ones, or the ones the finished swap made.
      EXPECT_EQ(Installed(".old"), 1) << check_;
    }
  }
  EXPECT_GT(tried, 10);
  std::string calls;
  for (const auto& c : counts) calls += " " + std::to_string(c.second) + " " + c.first;
  Note("SIGKILL: the reinstall makes" + calls + "; " + std::to_string(tried) + " moments tried, " +
       std::to_string(stages) + " left a stage for the next run, which undid " +
       std::to_string(undone) + " and finished " + std::to_string(finished) + "; then " +
       std::to_string(earlier) + " held generation 1, " + std::to_string(later) +
       " generation 2, " + std::to_string(lost) + " lost");
}

// A SIGKILL at every removal of a reinstall (of a file or a directory):
// those after the commit come while the stage is removed. The next run
// says what the install directory holds, and that is what it holds; its
// manifest describes it.
TEST_P(StagedInstallFaultTest, KilledWhileItRemovesItsStageTheNextRunSaysWhatIsThere) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::vector<std::string> removals = {"unlink", "unlinkat", "rmdir"};
  InstallEarlier(true);
  FreshWorkDir(Payload(2));
  ChildResult counted;
  const std::map<std::string, int> counts =
      CountSyscalls(removals, Setup(2, "-s"), InWorkDir(), &counted);
  ASSERT_EQ(counted.status, 0) << counted.out;
  int tried = 0, misreported = 0, later = 0, earlier = 0;
  for (const auto& moment : counts) {
    for (int when = 1; when <= moment.second; ++when) {
      SCOPED_TRACE("SIGKILL at " + moment.first + " " + std::to_string(when));
      InstallEarlier(true);
      FreshWorkDir(Payload(2));
      ChildResult r = RunSetup(Setup(2, "-s"), StraceInject(moment.first, "KILL", when));
      if (r.signal != SIGKILL) continue;  // this run made fewer calls
      ++tried;
      const bool stage = AnyStage();
      FreshWorkDir(Payload(1));
      ChildResult next = RunSetup(Setup(3, "-p", {"--refuse"}));
      EXPECT_EQ(next.status, 1) << next.out;
      EXPECT_FALSE(AnyStage()) << next.out;
      const int generation = Installed();
      EXPECT_TRUE(generation == 1 || generation == 2) << check_;
      later += generation == 2;
      earlier += generation == 1;
      const int said = SaidGeneration(next.out);
      EXPECT_EQ(said != 0, stage) << next.out;
      if (said != 0) {
        EXPECT_EQ(said, generation) << next.out;
      }
      misreported += said != 0 && said != generation;
      EXPECT_EQ(ManifestMismatch(inst_), "") << next.out;
    }
  }
  EXPECT_GT(tried, 3);
  Note("SIGKILL at removals: " + std::to_string(tried) + " moments tried; then " +
       std::to_string(earlier) + " held generation 1, " + std::to_string(later) +
       " generation 2; the next run misreported " + std::to_string(misreported));
}

// SIGTERM, SIGINT and SIGHUP at every wait (the copy, the checks of the
// staged and the installed tree, the clean-up) and every rename (the swap,
// held back until it is done or undone, and the commit): the installer ends
// with 128 + the signal, leaves no stage, no work directory and no process,
// and its last line says which installation is there.
TEST_P(StagedInstallFaultTest, InterruptedAtAnyMomentItSaysWhatIsThere) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::map<std::string, int> counts = CountMoments(false);
  const struct {
    const char* name;
    int sig;
  } signals[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
  int tried = 0, lost = 0, earlier = 0, later = 0, ended_normally = 0;
  for (const auto& s : signals) {
    for (const auto& moment : counts) {
      for (int when = 1; when <= moment.second; ++when) {
        SCOPED_TRACE(std::string("SIG") + s.name + " at " + moment.first + " " +
                     std::to_string(when));
        InstallEarlier(false);
        FreshWorkDir(Payload(2, true));
        ChildResult r = RunSetup(Setup(2, "-p"), StraceInject(moment.first, s.name, when));
        ++tried;
        EXPECT_EQ(LeftProcesses(dir_.path()), "") << "a process of the installer is left";
        EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup")) << r.out;
        EXPECT_FALSE(PathExists(start_ + "/ovsetup")) << "work directory left\n" << r.out;
        const int generation = Installed();
        lost += generation == 0;
        earlier += generation == 1;
        later += generation == 2;
        if (r.status == 0) {
          // Past the install only the clean-up's shell command runs, and
          // system() ignores SIGINT while it waits for it.
          EXPECT_EQ(s.sig, SIGINT) << r.out;
          EXPECT_EQ(generation, 2) << check_;
          EXPECT_NE(r.out.find("Generation 2 is installed in " + inst_), std::string::npos)
              << r.out;
          ++ended_normally;
          continue;
        }
        EXPECT_EQ(r.status, 128 + s.sig) << r.out;
        // An interrupted check did not fail: no check failure is told.
        EXPECT_EQ(r.out.find("(no message)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("does not pass its own check"), std::string::npos) << r.out;
        const std::string last = LastLine(r.out);
        if (generation == 1) {
          EXPECT_TRUE(last.find("the earlier installation in " + inst_ + " is unchanged") !=
                          std::string::npos ||
                      last.find("the earlier installation in " + inst_ + " was put back") !=
                          std::string::npos)
              << r.out;
          EXPECT_EQ(r.out.find("is installed"), std::string::npos) << r.out;
          EXPECT_FALSE(PathExists(inst_ + "/Bin.old")) << "a backup of an undone install is left";
        } else if (generation == 2) {
          EXPECT_NE(last.find(inst_ + " holds the new installation"), std::string::npos) << r.out;
          EXPECT_EQ(Installed(".old"), 1) << check_;
        } else {
          ADD_FAILURE() << "no whole installation: " << check_ << r.out;
        }
      }
    }
  }
  Note("SIGTERM/SIGINT/SIGHUP: " + std::to_string(tried) + " cases tried; then " +
       std::to_string(earlier) + " held generation 1, " + std::to_string(later) +
       " generation 2, " + std::to_string(lost) + " lost; " + std::to_string(ended_normally) +
       " ended normally, the install complete");
}

// The disk fills at many levels of free space, from none to more than the
// new installation needs beside the earlier one: each run either installs
// generation 2 whole or leaves generation 1 as it was, with an error.
TEST_P(StagedInstallFaultTest, AFullDiskAtAnyLevelLeavesOneWholeGeneration) {
  if (geteuid() != 0) GTEST_SKIP() << "a small tmpfs for a full disk needs root";
  const std::string payload = Payload(2);
  const long need = atol(RunShell("du -sk '" + payload + "' | cut -f1").out.c_str()) * 1024;
  ASSERT_GT(need, 0);
  const std::string fs = dir_.Sub("fs");
  MakeDirs(fs);
  const long mb = std::max(16L, need * 4 / (1 << 20) + 1);
  if (mount("tmpfs", fs.c_str(), "tmpfs", 0,
            ("size=" + std::to_string(mb) + "m,mode=0755").c_str()) != 0)
    GTEST_SKIP() << "a small tmpfs for a full disk cannot be mounted here (" << strerror(errno)
                 << ")";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{fs};
  // The earlier installation, made anew on the small disk (its config file
  // must name where it is).
  inst_ = fs + "/inst";
  auto install_earlier = [&] {
    RemoveTree(inst_);
    FreshWorkDir(Payload(1));
    ChildResult r = RunSetup(Setup(1, "-s"));
    ASSERT_EQ(r.status, 0) << r.out;
  };
  install_earlier();
  const std::string filler = fs + "/filler";
  const int levels = 37;
  int tried = 0, lost = 0, done = 0;
  for (int i = 0; i < levels; ++i) {
    const long free_bytes = need * 3 / 2 * i / (levels - 1);
    SCOPED_TRACE(std::to_string(free_bytes) + " bytes free");
    struct statvfs sv;
    ASSERT_EQ(statvfs(fs.c_str(), &sv), 0);
    const long avail = static_cast<long>(sv.f_bavail) * static_cast<long>(sv.f_frsize);
    if (avail > free_bytes) {
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, avail - free_bytes), 0);
      close(fd);
    }
    FreshWorkDir(payload);
    ChildResult r = RunSetup(Setup(2, "-s"));
    ++tried;
    unlink(filler.c_str());
    EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup")) << r.out;
    const int generation = Installed();
    lost += generation == 0;
    if (r.status == 0) {
      EXPECT_EQ(generation, 2) << check_;
      EXPECT_EQ(Installed(".old"), 1) << check_;
      ++done;
      install_earlier();
    } else {
      EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
      EXPECT_EQ(generation, 1) << check_ << r.out;
      EXPECT_FALSE(PathExists(inst_ + "/Bin.old")) << r.out;
    }
  }
  Note("full disk: " + std::to_string(tried) + " levels tried, " + std::to_string(done) +
       " installed, " + std::to_string(tried - done) + " refused, " + std::to_string(lost) +
       " lost");
}

INSTANTIATE_TEST_SUITE_P(Programs, StagedInstallFaultTest,
                         ::testing::ValuesIn(CpuFiles(ORVEX_STAGED_SETUPS)), CpuFileName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StagedInstallFaultTest);

}  // namespace
}  // namespace orvex_test
