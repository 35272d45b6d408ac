// Faults during a reinstall over a working installation. The sample
// package's real second stage runs from a copy of its payload tree (as the
// launcher would start it in "./ovsetup"), with a large file added to the
// payload. Kills come at exact moments: strace delivers the signal when the
// installer makes its n-th rename or wait. A full disk is a small tmpfs (as
// root), a second installer runs at the same time, and a damaged library
// stands for a payload whose server cannot start.
//
// After every case either the earlier installation works with its old
// password or the new one with its new (generated) password, never neither;
// after a SIGKILL that holds after the next run, which finishes or undoes
// what the killed one left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/PasswordTool.h"
#include "tests/example/SampleInstallSupport.h"

namespace orvex_test {
namespace {

const char kOldPassword[] = "old-admin-pw";

// Whole seconds are too coarse; the figures go to the test's output.
void Note(const std::string& text) { printf("  %s\n", text.c_str()); }

bool StraceWorks() {
  static int works = -1;
  if (works < 0) works = RunProgram({"strace", "-o", "/dev/null", "true"}).status == 0;
  return works == 1;
}

// Processes (other than this one) whose current directory lies in dir.
std::vector<std::string> ProcessesIn(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (atoi(e->d_name) == getpid()) continue;
    char cwd[4096];
    ssize_t n = readlink((std::string("/proc/") + e->d_name + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0) continue;
    cwd[n] = '\0';
    if (std::string(cwd).compare(0, dir.size(), dir) == 0) {
      found.push_back(std::string(e->d_name) + " " +
                      ReadFile(std::string("/proc/") + e->d_name + "/comm"));
    }
  }
  closedir(d);
  return found;
}

// Waits (up to 3 s) until no process is left in dir; the ones left, if any.
std::string LeftProcesses(const std::string& dir) {
  std::vector<std::string> left;
  for (int i = 0; i < 60; ++i) {
    left = ProcessesIn(dir);
    if (left.empty()) return "";
    usleep(50000);
  }
  std::string s;
  for (const std::string& p : left) s += p;
  return s;
}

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
    argv.push_back("./Bin/setup");
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = start + "/ovsetup";
    opts.merge_stderr = true;
    opts.timeout_ms = 60000;
    return RunProgram(argv, opts);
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

std::vector<std::string> Inject(const char* syscall, const char* sig, int when) {
  return {"strace",
          "-o",
          "/dev/null",
          "-e",
          std::string("trace=") + syscall,
          "-e",
          std::string("inject=") + syscall + ":signal=" + sig + ":when=" + std::to_string(when)};
}

// SIGKILL while the payload is copied and the staged and installed servers
// are checked (the installer's first three waits), and at every rename of a
// reinstall (the journal, each entry moved aside and in, the commit, the
// earlier backups moved out and the new ones made); then the next run: it finishes or undoes what
// was left before it does anything else, and says so.
TEST_P(SampleInstallFaultTest, KilledAtEveryRenameTheNextRunLeavesOneWorkingInstallation) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::string start = dir_.Sub("start");
  int tried = 0, lost = 0, stages = 0;
  for (int k = -2; k <= 80; ++k) {
    const char* syscall = k <= 0 ? "wait4" : "renameat";
    const int when = k <= 0 ? k + 3 : k;
    SCOPED_TRACE(std::string("SIGKILL at ") + syscall + " " + std::to_string(when));
    InstallOld(true);
    FreshWorkDir(start, true);
    // With progress dots: their child must not outlive the installer either.
    ChildResult r = RunSetup(start, Answers("new.cfg", "-p"), Inject(syscall, "KILL", when));
    if (r.status == 0 && k > 0) break;  // past the last rename
    ++tried;
    EXPECT_EQ(r.signal, SIGKILL) << r.out;
    EXPECT_EQ(LeftProcesses(dir_.path()), "") << "a process of the installer is left";
    const bool stage = PathExists(inst_ + "/.orvex-setup");
    stages += stage;

    // The next run recovers, then refuses: a server holds the Admin port of
    // whichever installation is there now.
    PortListener old_admin(old_.admin), new_admin(new_.admin);
    FreshWorkDir(start);
    ChildResult next = RunSetup(start, Answers("third.cfg", "-p"));
    EXPECT_NE(next.status, 0) << next.out;
    EXPECT_NE(next.out.find("must be stopped first"), std::string::npos) << next.out;
    EXPECT_EQ(next.out.find("An earlier run of the installer") != std::string::npos, stage)
        << next.out;
    EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup"));
    State st = Installed();
    EXPECT_NE(st.old_works, st.new_works) << "old " << st.old_works << ", new " << st.new_works;
    lost += st.old_works == st.new_works;
    // Either way the backups are of the old installation: its own earlier
    // ones, or the ones the finished swap made.
    EXPECT_EQ(ReadKeyValues(inst_ + "/medserver.cfg.old")["AdminPort"], std::to_string(old_.admin));
    EXPECT_TRUE(PathExists(inst_ + "/Bin.old/medserver"));
  }
  EXPECT_GT(tried, 20) << "fewer renames than a reinstall makes";
  Note("SIGKILL: " + std::to_string(tried) + " moments tried, " + std::to_string(stages) +
       " left a stage for the next run, " + std::to_string(lost) + " lost");
}

// SIGTERM, SIGINT and SIGHUP while the payload is copied, while the staged
// and the installed server are checked, and at renames of the swap and the
// commit: the installer ends with 128 + the signal, leaves no stage and no
// process, and its last line says which installation is there.
TEST_P(SampleInstallFaultTest, InterruptedAtSeveralMomentsItSaysWhatIsThere) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::string start = dir_.Sub("start");
  const struct {
    const char* syscall;
    int when;
  } moments[] = {{"wait4", 1},     {"wait4", 2},     {"wait4", 3},
                 {"renameat", 1},  {"renameat", 2},  {"renameat", 12},
                 {"renameat", 21}, {"renameat", 22}, {"renameat", 25}};
  const struct {
    const char* name;
    int sig;
  } signals[] = {{"TERM", SIGTERM}, {"INT", SIGINT}, {"HUP", SIGHUP}};
  int tried = 0, lost = 0;
  for (const auto& s : signals) {
    for (const auto& m : moments) {
      SCOPED_TRACE(std::string("SIG") + s.name + " at " + m.syscall + " " + std::to_string(m.when));
      InstallOld();
      FreshWorkDir(start, true);
      ChildResult r = RunSetup(start, Answers("new.cfg", "-p"), Inject(m.syscall, s.name, m.when));
      ++tried;
      EXPECT_EQ(LeftProcesses(dir_.path()), "") << "a process of the installer is left";
      EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup")) << r.out;
      EXPECT_FALSE(PathExists(start + "/ovsetup")) << "work directory left";
      State st = Installed();
      EXPECT_NE(st.old_works, st.new_works) << r.out;
      lost += st.old_works == st.new_works;
      if (r.status == 0) continue;  // the moment came after the end
      EXPECT_EQ(r.status, 128 + s.sig) << r.out;
      EXPECT_EQ(r.out.find("is installed"), std::string::npos) << r.out;
      if (st.old_works) {
        EXPECT_TRUE(r.out.find("the earlier installation in " + inst_ + " is unchanged") !=
                        std::string::npos ||
                    r.out.find("the earlier installation in " + inst_ + " was put back") !=
                        std::string::npos)
            << r.out;
      } else {
        EXPECT_NE(r.out.find("after it was complete"), std::string::npos) << r.out;
      }
    }
  }
  Note("SIGTERM/SIGINT/SIGHUP: " + std::to_string(tried) + " cases tried, " + std::to_string(lost) +
       " lost");
}

// The disk fills at many levels of free space, from none to more than the
// new installation needs beside the old one.
TEST_P(SampleInstallFaultTest, AFullDiskAtAnyLevelLeavesOneWorkingInstallation) {
  if (geteuid() != 0) GTEST_SKIP() << "a small tmpfs for a full disk needs root";
  const std::string fs = dir_.Sub("fs");
  MakeDirs(fs);
  if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "a small tmpfs for a full disk cannot be mounted here (" << strerror(errno)
                 << ")";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{fs};
  inst_ = fs + "/inst";
  const std::string start = dir_.Sub("start");
  InstallOld();
  const long need = atol(RunShell("du -sk '" + tree_ + "' | cut -f1").out.c_str()) * 1024;
  ASSERT_GT(need, 0);
  const int levels = 37;
  int tried = 0, lost = 0, done = 0;
  for (int i = 0; i < levels; ++i) {
    const long free_bytes = need * 3 / 2 * i / (levels - 1);
    SCOPED_TRACE(std::to_string(free_bytes) + " bytes free");
    const std::string filler = fs + "/filler";
    struct statvfs sv;
    ASSERT_EQ(statvfs(fs.c_str(), &sv), 0);
    long avail = static_cast<long>(sv.f_bavail) * static_cast<long>(sv.f_frsize);
    if (avail > free_bytes) {
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fallocate(fd, 0, avail - free_bytes), 0);
      close(fd);
    }
    FreshWorkDir(start);
    ChildResult r = RunSetup(start, Answers("new.cfg"));
    ++tried;
    unlink(filler.c_str());
    EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup")) << r.out;
    State st = Installed();
    EXPECT_NE(st.old_works, st.new_works) << r.out;
    lost += st.old_works == st.new_works;
    if (r.status == 0) {
      EXPECT_TRUE(st.new_works);
      ++done;
      InstallOld();
    } else {
      EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
      EXPECT_TRUE(st.old_works) << r.out;
    }
  }
  Note("full disk: " + std::to_string(tried) + " levels tried, " + std::to_string(done) +
       " installed, " + std::to_string(tried - done) + " refused, " + std::to_string(lost) +
       " lost");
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
  RunOptions opts;
  opts.cwd = a + "/ovsetup";
  std::vector<std::string> argv = Inject("wait4", "STOP", 1);
  argv.push_back("./Bin/setup");
  for (const std::string& arg : Answers("new.cfg")) argv.push_back(arg);
  auto first = PtySession::Spawn(argv, opts);
  ASSERT_NE(first, nullptr);
  pid_t stopped = 0;
  for (int i = 0; i < 200 && stopped == 0; ++i) {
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

  kill(stopped, SIGCONT);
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
    EXPECT_NE(r.out.find("ERROR: the installed server does not pass its own check"),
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
  EXPECT_NE(out.find("ERROR: the installed server does not pass its own check"), std::string::npos)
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
