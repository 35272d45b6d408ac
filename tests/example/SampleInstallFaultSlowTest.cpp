// Faults during a reinstall over a working installation. The sample
// package's real second stage runs from a copy of its payload tree (as the
// launcher would start it in "./ovsetup"), with a large file added to the
// payload. A kill in the middle of the swap (strace delivers the signal at
// the installer's n-th rename), a second installer at the same time, and a
// damaged library that stands for a payload whose server cannot start.
// (The framework's staged install itself is killed at every moment, in
// tests/installer.)
//
// After every case either the earlier installation works with its old
// password or the new one with its new (generated) password, never neither;
// after a SIGKILL that holds after the next run, which finishes or undoes
// what the killed one left.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/PasswordTool.h"
#include "tests/example/SampleInstallSupport.h"
#include "tests/support/FaultInjection.h"

namespace orvex_test {
namespace {

const char kOldPassword[] = "old-admin-pw";

class SampleInstallFaultTest : public ::testing::TestWithParam<SamplePackage> {
 protected:
  SampleInstallFaultTest() : dir_("sample-faults") {
    const SamplePackage& pkg = GetParam();
    tree_ = pkg.path.substr(0, pkg.path.find_last_of('/')) + "/sample-tree-" + pkg.cpu;
    inst_ = dir_.Sub("inst");
    std::vector<int> p = FreePorts(15);
    old_ = {p[0], p[1], p[2], p[3], p[4]};
    new_ = {p[5], p[6], p[7], p[8], p[9]};
    third_ = {p[10], p[11], p[12], p[13], p[14]};
    WriteFile(dir_.Sub("old.cfg"), PortLines(old_) + "AdminPassword=" + kOldPassword + "\n");
    WriteFile(dir_.Sub("new.cfg"), PortLines(new_));
    WriteFile(dir_.Sub("third.cfg"), PortLines(third_));
  }

  // "<start>/ovsetup" made anew from the payload tree; big adds 24 MB to it.
  void FreshWorkDir(const std::string& start, bool big = false) {
    RemoveTree(start + "/ovsetup");
    MakeDirs(start);
    ChildResult r = RunProgram({"cp", "-a", tree_, start + "/ovsetup"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (big) {
      r = RunProgram({"dd", "if=/dev/zero", "of=" + start + "/ovsetup/Plugins/media.dat", "bs=1M",
                      "count=24", "status=none"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // Runs the second stage in "<start>/ovsetup" with args, behind prefix
  // (strace and its options) when given.
  ChildResult RunSetup(const std::string& start, const std::vector<std::string>& args,
                       const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& arg : Setup(args)) argv.push_back(arg);
    return RunProgram(argv, InWorkDir(start));
  }

  static std::vector<std::string> Setup(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"./Bin/setup"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  static RunOptions InWorkDir(const std::string& start) {
    RunOptions opts;
    opts.cwd = start + "/ovsetup";
    opts.merge_stderr = true;
    opts.timeout_ms = 60000;
    return opts;
  }

  std::vector<std::string> Answers(const char* cfg, const char* mode = "-s") {
    return {mode, "4838", "-d", inst_, "-cfg", dir_.Sub(cfg)};
  }

  // A fresh earlier installation with the old ports and password; with
  // twice, installed over itself, so that it has ".old" backups of its own.
  void InstallOld(bool twice = false) {
    RemoveTree(inst_);
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
      FreshWorkDir(dir_.Sub("start"));
      ChildResult r = RunSetup(dir_.Sub("start"), Answers("old.cfg"));
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }

  static std::string Entry(const std::string& user, const std::string& realm,
                           const std::string& password) {
    char digest[33];
    PasswordTool::MakePasswordEntry(user.c_str(), realm.c_str(), password.c_str(), digest);
    return std::string(digest) + ";*;1\n";
  }

  // Which installation the install directory holds: the server passes its
  // check, its config names the installation's Admin port, and its password
  // entries are those of the installation's passwords.
  struct State {
    bool old_works = false;
    bool new_works = false;
  };
  State Installed() {
    State st;
    if (RunProgram({inst_ + "/Bin/medserver", "--check"}).status != 0) return st;
    auto cfg = ReadKeyValues(inst_ + "/medserver.cfg");
    auto gen = ReadKeyValues(inst_ + "/generated-passwords.txt");
    const std::string admin = ReadFile(inst_ + "/adm_b_db/users/admin");
    bool encoder_ok = ReadFile(inst_ + "/enc_b_db/users/encoder") ==
                      Entry("encoder", cfg["EncoderRealm"], gen["EncoderPassword"]);
    st.old_works = encoder_ok && cfg["AdminPort"] == std::to_string(old_.admin) &&
                   admin == Entry("admin", cfg["AdminRealm"], kOldPassword);
    st.new_works = encoder_ok && cfg["AdminPort"] == std::to_string(new_.admin) &&
                   !gen["AdminPassword"].empty() &&
                   admin == Entry("admin", cfg["AdminRealm"], gen["AdminPassword"]);
    return st;
  }

  TempDir dir_;
  std::string tree_;
  std::string inst_;
  SamplePorts old_, new_, third_;
};

// A SIGKILL in the middle of the swap of a reinstall leaves the journal;
// the next run undoes or finishes the swap before anything else, and says
// so.
TEST_P(SampleInstallFaultTest, KilledInTheSwapTheNextRunLeavesOneWorkingInstallation) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::string start = dir_.Sub("start");
  InstallOld(true);
  FreshWorkDir(start, true);
  ChildResult counted;
  const std::map<std::string, int> counts =
      CountSyscalls({"rename", "renameat", "renameat2"}, Setup(Answers("new.cfg", "-p")),
                    InWorkDir(start), &counted);
  ASSERT_EQ(counted.status, 0) << counted.out;
  auto most = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_GT(most->second, 4) << "fewer renames than a reinstall makes";

  InstallOld(true);
  FreshWorkDir(start, true);
  ChildResult r = RunSetup(start, Answers("new.cfg", "-p"),
                           StraceInject(most->first, "KILL", most->second / 2));
  ASSERT_EQ(r.signal, SIGKILL) << r.out;
  EXPECT_EQ(LeftProcesses(dir_.path()), "") << "a process of the installer is left";
  ASSERT_TRUE(PathExists(inst_ + "/.orvex-setup")) << "no journal left in the swap";

  // The next run recovers, then refuses: a server holds the Admin port of
  // whichever installation is there now.
  PortListener old_admin(old_.admin), new_admin(new_.admin);
  FreshWorkDir(start);
  ChildResult next = RunSetup(start, Answers("third.cfg", "-p"));
  EXPECT_NE(next.status, 0) << next.out;
  EXPECT_NE(next.out.find("must be stopped first"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find("An earlier run of the installer"), std::string::npos) << next.out;
  EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup"));
  State st = Installed();
  EXPECT_NE(st.old_works, st.new_works) << "old " << st.old_works << ", new " << st.new_works;
  EXPECT_EQ(ReadKeyValues(inst_ + "/medserver.cfg.old")["AdminPort"], std::to_string(old_.admin));
  EXPECT_TRUE(PathExists(inst_ + "/Bin.old/medserver"));
}

// Two installers into one directory at once: the second is refused at once,
// naming the directory, and the first completes.
TEST_P(SampleInstallFaultTest, ASecondInstallIntoTheSameDirectoryIsRefused) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  InstallOld();
  const std::string a = dir_.Sub("a"), b = dir_.Sub("b");
  FreshWorkDir(a, true);
  FreshWorkDir(b);
  // The first stops (SIGSTOP) while it copies, holding the directory.
  std::vector<std::string> argv = StraceInject("wait4", "STOP", 1);
  for (const std::string& arg : Setup(Answers("new.cfg"))) argv.push_back(arg);
  RunOptions opts;
  opts.cwd = a + "/ovsetup";
  auto first = PtySession::Spawn(argv, opts);
  ASSERT_NE(first, nullptr);
  // A traced process shows 't' at each call strace looks at, too, so the
  // state alone may be seen before the stop; the stage is made only once the
  // directory is locked.
  pid_t stopped = 0;
  for (int i = 0; i < 200 && stopped == 0; ++i) {
    if (!PathExists(inst_ + "/.orvex-setup")) {
      usleep(50000);
      continue;
    }
    for (const std::string& p : ProcessesIn(a + "/ovsetup")) {
      pid_t pid = atoi(p.c_str());
      std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      size_t paren = stat.rfind(')');
      if (p.find("setup") != std::string::npos && paren != std::string::npos &&
          (stat[paren + 2] == 't' || stat[paren + 2] == 'T')) {
        stopped = pid;
      }
    }
    if (stopped == 0) usleep(50000);
  }
  ASSERT_NE(stopped, 0) << "the first installer did not stop";

  ChildResult second = RunSetup(b, Answers("third.cfg"));
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.out.find("another installation into " + inst_ + " is running"),
            std::string::npos)
      << second.out;
  EXPECT_FALSE(PathExists(b + "/ovsetup"));

  // The stop may still be on its way: continue the first until it has ended.
  for (int i = 0; i < 600 && kill(stopped, 0) == 0; ++i) {
    kill(stopped, SIGCONT);
    usleep(100000);
  }
  EXPECT_EQ(first->Wait(60000), 0) << first->Output();
  EXPECT_TRUE(Installed().new_works);
}

// A payload whose library is damaged: its server cannot start, so the
// installer shows the server's own message, says the installation would not
// be usable, ends non-zero and changes nothing; never "is installed".
TEST_P(SampleInstallFaultTest, AServerThatFailsItsCheckIsNeverReportedInstalled) {
  InstallOld();
  const std::string before = TreeSnapshot(inst_);
  const std::string start = dir_.Sub("start");
  for (const char* mode : {"-s", "-p"}) {
    SCOPED_TRACE(mode);
    FreshWorkDir(start);
    WriteFile(start + "/ovsetup/Lib/libmicrohttpd.so.12",
              "\x7f"
              "ELF");
    ChildResult r = RunSetup(start, Answers("new.cfg", mode));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: the new installation does not pass its own check"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("error while loading shared libraries"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("libmicrohttpd.so.12"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("would not be usable; the earlier installation in " + inst_ + " is unchanged"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("is installed"), std::string::npos) << r.out;
    EXPECT_EQ(TreeSnapshot(inst_), before);
    EXPECT_TRUE(Installed().old_works);
  }
}

// The same in a terminal dialogue: the questions answered, the check fails
// at the end, and the run says so instead of "is installed".
TEST_P(SampleInstallFaultTest, TheDialogueDoesNotReportAnUnusableServerInstalled) {
  InstallOld();
  const std::string before = TreeSnapshot(inst_);
  const std::string start = dir_.Sub("start");
  FreshWorkDir(start);
  WriteFile(start + "/ovsetup/Lib/libmicrohttpd.so.12",
            "\x7f"
            "ELF");
  RunOptions opts;
  opts.cwd = start + "/ovsetup";
  opts.env = {{"PAGER", "cat"}, {"TERM", "dumb"}};
  auto pty = PtySession::Spawn({"./Bin/setup", "-d", inst_, "-cfg", dir_.Sub("new.cfg")}, opts);
  ASSERT_NE(pty, nullptr);
  size_t seen = 0;
  const std::pair<const char*, const char*> dialogue[] = {
      {"licence agreement? (yes/no) [no]: ", "yes\r"},
      {"Install directory [", "\r"},
      {"Username [admin]: ", "\r"},
      {"Password []: ", "new-pw\r"},
      {"Confirm Password []: ", "new-pw\r"},
      {"Monitor port [", "\r"},
      {"RTSP port [", "\r"},
      {"HTTP port [", "\r"},
      {"Admin port [", "\r"},
      {"MMS port [", "\r"},
      {"Install now? (yes/no) [yes]: ", "\r"},
  };
  for (const auto& step : dialogue) {
    ASSERT_TRUE(pty->WaitFor(step.first, 20000, seen)) << step.first << "\n" << pty->Output();
    seen = pty->Output().find(step.first, seen) + strlen(step.first);
    pty->Send(step.second);
  }
  EXPECT_EQ(pty->Wait(40000), 1) << pty->Output();
  const std::string& out = pty->Output();
  EXPECT_NE(out.find("ERROR: the new installation does not pass its own check"), std::string::npos)
      << out;
  EXPECT_NE(out.find("libmicrohttpd.so.12"), std::string::npos) << out;
  EXPECT_NE(out.find("would not be usable"), std::string::npos) << out;
  EXPECT_EQ(out.find("is installed"), std::string::npos) << out;
  EXPECT_EQ(TreeSnapshot(inst_), before);
  EXPECT_FALSE(PathExists(start + "/ovsetup"));
}

INSTANTIATE_TEST_SUITE_P(Packages, SampleInstallFaultTest, ::testing::ValuesIn(SamplePackages()),
                         PackageName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SampleInstallFaultTest);

}  // namespace
}  // namespace orvex_test
