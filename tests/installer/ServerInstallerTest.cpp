// The installer object: Init, SetDefaults, the default directory, the clean
// exit and its removal commands, run for real in temporary directories.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/installer/TestInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace orvex_test {
namespace {

TEST(InitTest, NamesTheFirstFourEntriesAndCreatesTheConsole) {
  TestInstaller inst(7);
  inst.Init();
  ASSERT_NE(nullptr, inst.m_pPorts);
  ASSERT_NE(nullptr, inst.m_pConsoleUI);
  const char* names[] = {"Monitor", "RTSP", "HTTP", "Admin"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(0, inst.m_pPorts[i].nPort) << i;
    EXPECT_EQ(0, inst.m_pPorts[i].bSet) << i;
    if (i < 4) {
      EXPECT_STREQ(names[i], inst.m_pPorts[i].szName);
    } else {
      EXPECT_EQ(nullptr, inst.m_pPorts[i].szName) << i;
    }
  }
}

TEST(SetDefaultsTest, RealHostNameGivesServerNameAndRealms) {
  char host[1024] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host));
  ASSERT_NE('\0', host[0]);
  TempDir tmp("defaults");
  MakeDirs(tmp.Sub("ovsetup"));
  tmp.Enter();
  ASSERT_EQ(0, chdir("ovsetup"));

  TestInstaller inst;
  inst.Init();
  inst.SetDefaults();

  EXPECT_STREQ(host, inst.m_szHostName);
  EXPECT_EQ(inst.m_szHostName, inst.m_szServerName);  // the buffer itself, no copy
  EXPECT_EQ(std::string(host) + ".AdminRealm", Text(inst.m_szAdminRealm));
  EXPECT_EQ(std::string(host) + ".EncoderRealm", Text(inst.m_szEncoderRealm));
  EXPECT_EQ(std::string(host) + ".ContentRealm", Text(inst.m_szContentRealm));
  EXPECT_EQ(tmp.path(), Text(inst.m_szInstallPath));
  EXPECT_STREQ("medserver.cfg", inst.m_szConfigFile);
  EXPECT_STREQ("default.cfg", inst.m_szDefaultConfigFile);
  EXPECT_STREQ("5", inst.m_szLoggingStyle);
  EXPECT_EQ(9090, inst.m_pPorts[0].nPort);
  EXPECT_EQ(554, inst.m_pPorts[1].nPort);
  EXPECT_EQ(80, inst.m_pPorts[2].nPort);
  EXPECT_GE(inst.m_pPorts[3].nPort, 10000);
  EXPECT_LE(inst.m_pPorts[3].nPort, 29999);
  EXPECT_EQ(1, inst.m_pPorts[0].bSet);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(0, inst.m_pPorts[i].bSet) << i;
  EXPECT_EQ(0, inst.m_pPorts[4].nPort);
  EXPECT_EQ(1, inst.m_bBackupOldFiles);
  EXPECT_EQ(0, inst.m_bSilent);
  EXPECT_EQ(nullptr, inst.m_szAdminUserID);
  EXPECT_EQ(nullptr, inst.m_szAdminPassword);
  EXPECT_EQ(nullptr, inst.m_szMonitorPassword);
  EXPECT_EQ(nullptr, inst.m_szInstallerConfigFile);
}

// An empty host name is set for real, in a child with a UTS namespace of its
// own. Skipped where the system grants no such namespace.
TEST(SetDefaultsTest, EmptyHostNameGivesOrvexServer) {
  ChildResult r = RunInChild([]() {
    if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
      printf("SKIP unshare: %s", strerror(errno));
      return;
    }
    if (sethostname("", 0) != 0) {
      printf("SKIP sethostname: %s", strerror(errno));
      return;
    }
    TestInstaller inst;
    inst.Init();
    inst.SetDefaults();
    printf("[%s] %d %s|%s|%s|%s", inst.m_szHostName, inst.m_szServerName == inst.m_szHostName,
           inst.m_szServerName, inst.m_szAdminRealm, inst.m_szEncoderRealm, inst.m_szContentRealm);
  });
  ASSERT_EQ(0, r.status) << r.err;
  if (r.out.compare(0, 5, "SKIP ") == 0) GTEST_SKIP() << r.out;
  EXPECT_EQ(
      "[] 0 OrvexServer|OrvexServer.AdminRealm|OrvexServer.EncoderRealm|OrvexServer.ContentRealm",
      r.out);
}

TEST(GetLocalHostNameTest, HandsOutABufferWithTheName) {
  char host[1024] = {};
  ASSERT_EQ(0, gethostname(host, sizeof host));
  char* name = nullptr;
  EXPECT_EQ(1, ServerInstaller::GetLocalHostName(name));
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ(host, name);
  delete[] name;
}

TEST(SetDefaultDirTest, ParentOfTheCurrentDirectory) {
  TempDir tmp("defdir");
  MakeDirs(tmp.Sub("a b/ovsetup"));
  tmp.Enter();
  ASSERT_EQ(0, chdir("a b/ovsetup"));
  TestInstaller inst;
  inst.Init();
  char* dir = nullptr;
  inst.SetDefaultDir(dir);
  EXPECT_EQ(tmp.Sub("a b"), Text(dir));
}

TEST(SetDefaultDirTest, DirectoryUnderTheRootGivesEmptyText) {
  ChildResult r = RunInChild([]() {
    TestInstaller inst;
    inst.Init();
    char* dir = nullptr;
    if (chdir("/tmp") != 0) return;
    inst.SetDefaultDir(dir);
    printf("[%s]", Text(dir).c_str());
  });
  EXPECT_EQ("[]", r.out);
}

TEST(SetDefaultDirTest, UnreadableCurrentDirectoryLeavesTheSettingAndSaysSo) {
  TempDir tmp("gone");
  std::string gone = tmp.Sub("gone");
  MakeDirs(gone);
  ChildResult r = RunInChild([&gone]() {
    TestInstaller inst;
    inst.Init();
    char* dir = nullptr;
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return;
    inst.SetDefaultDir(dir);
    printf("[%s]", Text(dir).c_str());
  });
  EXPECT_EQ("Error reading the current directory (No such file or directory)\n[(null)]", r.out);
}

// The layout of a finished installation as CleanUp finds it: the work
// directory (the current one) beside an install directory whose name holds
// a blank and a quote, and decoys that a badly quoted command would hit.
class CleanUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeLayout();
    opts_.cwd = tmp_.Sub("ovsetup");
  }

  void MakeLayout() {
    MakeDirs(tmp_.Sub("ovsetup/Bin"));
    WriteFile(tmp_.Sub("ovsetup/Bin/setup"), "x");
    for (const char* dir : {"media server's/Bin", "media/Bin", "server's/Bin", "Bin",
                            "-rf $(touch pwned) `touch pwned2`; */Bin"}) {
      MakeDirs(tmp_.Sub(dir));
      WriteFile(tmp_.Sub(std::string(dir) + "/setup"), "x");
    }
    WriteFile(tmp_.Sub("media server's/Bin/medserver"), "x");
  }

  TempDir tmp_{"cleanup"};
  RunOptions opts_;
};

// An installer whose System runs, records or drops the commands, so that a
// case can see them and make the first removal fail.
class CommandsInstaller : public TestInstaller {
 public:
  enum Mode {
    kRun,         // runs every command, prints nothing
    kRecord,      // prints every command ("CMD <command>") and runs it
    kFirstFails,  // prints every command; the first is not run and fails
    kDry,         // prints every command and runs none
  };
  explicit CommandsInstaller(Mode mode) : mode_(mode) {}
  int System(const char* szCmd) override {
    if (mode_ != kRun) printf("CMD %s\n", szCmd);
    if (mode_ == kDry) return 0;
    if (mode_ == kFirstFails && ++calls_ == 1) return 1 << 8;
    return ServerInstaller::System(szCmd);
  }

 private:
  Mode mode_;
  int calls_ = 0;
};

// Each case runs CleanUpAndExit in a child, from the work directory of a
// fresh layout, and compares its status and output and what is left.
TEST_F(CleanUpTest, RemovesOnlyTheWorkDirAndSetupAndEndsWithTheStatus) {
  const std::string abs = tmp_.Sub("media server's");
  const char* shell_dir = "-rf $(touch pwned) `touch pwned2`; *";
  std::string long_dir = tmp_.path() + "/" + std::string(200, 'd');
  for (int i = 0; i < 25; ++i) long_dir += "/" + std::string(200, 'd');
  // The relative install directory is named by its full path, quoted.
  const std::string setup = "'" + tmp_.path() + "/media server'\\''s/Bin/setup'";
  const std::vector<std::string> decoys = {"media server's/Bin/medserver", "media/Bin/setup",
                                           "server's/Bin/setup", "Bin/setup"};
  const std::string shell_setup = std::string(shell_dir) + "/Bin/setup";
  const struct {
    const char* what;
    CommandsInstaller::Mode mode;
    int silent;
    bool console;
    const char* dir;  // null: none
    int status;       // passed to CleanUpAndExit
    int exit_status;  // as the parent sees it
    std::string out;
    std::vector<std::string> gone;  // once the clean-up, in the background too, is done
    std::vector<std::string> kept;
    bool background;  // the work directory is still there when the child has
                      // ended, and goes later
  } cases[] = {
      // clang-format off
      {"silent", CommandsInstaller::kRun, 1, true, abs.c_str(), 3, 3, "",
       {"ovsetup", "media server's/Bin/setup"}, decoys, false},
      // A relative install directory lies beside the work directory.
      {"not silent", CommandsInstaller::kRun, 0, true, "media server's", -1, 255,
       "Cleaning up installation files...\nDone.\n\n", {"ovsetup", "media server's/Bin/setup"},
       decoys, false},
      {"no console", CommandsInstaller::kRun, 0, false, "media server's", 0, 0, "",
       {"ovsetup", "media server's/Bin/setup"}, decoys, false},
      {"shell characters and a leading dash", CommandsInstaller::kRun, 1, true, shell_dir, 0, 0, "",
       {"ovsetup", shell_setup, "pwned", "pwned2"}, {"media/Bin/setup", "Bin/setup"}, false},
      {"no install directory", CommandsInstaller::kRun, 1, true, nullptr, 0, 0, "", {"ovsetup"},
       {"media server's/Bin/setup", "Bin/setup"}, false},
      {"too long an install directory", CommandsInstaller::kRun, 0, true, long_dir.c_str(), 0, 0,
       "Cleaning up installation files...\nInstall directory path too long: " + long_dir +
           "/Bin/setup not removed\n\nDone.\n\n",
       {"ovsetup"}, {"media server's/Bin/setup", "Bin/setup"}, false},
      // The first removal leaves the work directory: the background removal
      // follows and ends after the installer.
      {"first removal fails", CommandsInstaller::kFirstFails, 1, true, "media server's", 0, 0,
       "CMD (cd .. && rm -rf -- ovsetup " + setup +
           ") 2>/dev/null\n"
           "CMD (cd .. && sleep 2 && rm -rf -- ovsetup " +
           setup + ") >/dev/null 2>&1 &\n",
       {"ovsetup", "media server's/Bin/setup"}, decoys, true},
      {"no background removal when the work directory is gone", CommandsInstaller::kRecord, 1, true,
       nullptr, 0, 0, "CMD (cd .. && rm -rf -- ovsetup) 2>/dev/null\n", {"ovsetup"},
       {"media server's/Bin/setup", "Bin/setup"}, false},
      // An empty install directory (the package was started right under the
      // root) is no directory: nothing but the work directory is named, least
      // of all "/Bin/setup".
      {"empty install directory", CommandsInstaller::kDry, 1, true, "", 0, 0,
       "CMD (cd .. && rm -rf -- ovsetup) 2>/dev/null\n"
       "CMD (cd .. && sleep 2 && rm -rf -- ovsetup) >/dev/null 2>&1 &\n",
       {}, {"ovsetup", "media server's/Bin/setup", "Bin/setup"}, false},
      // clang-format on
  };
  for (const auto& c : cases) {
    RemoveTree(tmp_.path());
    MakeDirs(tmp_.path());
    MakeLayout();
    ChildResult r = RunInChild(
        [&c]() {
          CommandsInstaller inst(c.mode);
          inst.Init();
          inst.m_bSilent = c.silent;
          inst.m_szInstallPath = const_cast<char*>(c.dir);
          inst.CleanUpAndExit(c.status, c.console ? inst.m_pConsoleUI : nullptr);
        },
        opts_);
    EXPECT_EQ(c.exit_status, r.status) << c.what;
    // The removal takes well under the 2 s before a first dot.
    EXPECT_EQ(c.out, WithoutProgressDots(r.out)) << c.what;
    EXPECT_EQ("", r.err) << c.what;
    if (c.background) {
      EXPECT_TRUE(PathExists(tmp_.Sub("ovsetup"))) << c.what;
    }
    // rm removes its operands one after the other: wait for all.
    auto AnyLeft = [&]() {
      for (const std::string& p : c.gone) {
        if (PathExists(tmp_.Sub(p))) return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && AnyLeft(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const std::string& p : c.gone)
      EXPECT_FALSE(PathExists(tmp_.Sub(p))) << c.what << ": " << p;
    for (const std::string& p : c.kept) EXPECT_TRUE(PathExists(tmp_.Sub(p))) << c.what << ": " << p;
  }
}

// Replaces the removal: CleanUpAndExit must reach it through the object.
class RecordingCleanUpInstaller : public TestInstaller {
 public:
  void CleanUp(const char* szInstallDir) override { printf("<CleanUp %s>", szInstallDir); }
};

TEST_F(CleanUpTest, CleanUpAndExitCallsTheOverriddenCleanUp) {
  ChildResult r = RunInChild(
      []() {
        RecordingCleanUpInstaller inst;
        inst.Init();
        inst.m_szInstallPath = const_cast<char*>("/opt/x");
        inst.CleanUpAndExit(7, inst.m_pConsoleUI);
      },
      opts_);
  EXPECT_EQ(7, r.status);
  EXPECT_EQ("Cleaning up installation files...<CleanUp /opt/x>\nDone.\n\n", r.out);
  EXPECT_TRUE(PathExists(tmp_.Sub("ovsetup")));
}

// A relative install directory, given on the command line, in the installer
// config file or as a dialogue answer, names a directory beside the work
// directory, in every operation: the tree operations write there, and the
// clean-up removes the work directory and the copied setup program only.
TEST(RelativeInstallDirTest, EveryOperationTakesItBesideTheWorkDirectory) {
  const struct {
    const char* how;
    std::vector<std::string> args;
    std::string input;  // the dialogue's answer, when it asks
  } cases[] = {
      {"-d", {"-d", "rel dir"}, ""},
      {"DefInstallPath", {"-cfg", "inst.cfg"}, ""},
      {"dialogue", {}, "rel dir/\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp("reldir");
    const std::string inst_dir = tmp.Sub("rel dir");
    MakeDirs(tmp.Sub("ovsetup"));
    MakeDirs(inst_dir + "/adm_b_db");
    MakeDirs(inst_dir + "/Bin");
    WriteFile(inst_dir + "/Bin/setup", "copied setup\n");
    WriteFile(tmp.Sub("inst.cfg"), "DefInstallPath=rel dir\n");
    RunOptions opts;
    opts.cwd = tmp.Sub("ovsetup");
    opts.input = c.input;
    ChildResult r = RunInChild(
        [&c]() {
          TestInstaller inst;
          inst.Init();
          inst.m_bSilent = 1;
          std::vector<const char*> argv = {"setup"};
          for (const auto& a : c.args) argv.push_back(a.c_str());
          inst.ParseCmdLine(static_cast<int>(argv.size()), argv.data());
          if (!c.input.empty()) {
            inst.m_pConsoleUI->PromptForItem("Install directory", "", &inst.m_szInstallPath, "");
            printf("\n");
          }
          inst.m_szAdminUserID = const_cast<char*>("admin");
          inst.m_szAdminPassword = const_cast<char*>("pw");
          inst.CreateConfigFile("medserver.cfg");
          int nConfig = inst.LastTreeResult();
          inst.UpdatePasswordDatabases();
          printf("config=%d passwd=%d ", nConfig, inst.LastTreeResult());
          char* held = inst.m_szInstallPath;
          inst.ResolveInstallPath();
          printf("resolved=%s\n", Text(inst.m_szInstallPath).c_str());
          inst.m_szInstallPath = held;  // the clean-up resolves it by itself
          inst.CleanUpAndExit(0, inst.m_pConsoleUI);
        },
        opts);
    EXPECT_EQ(0, r.status) << c.how;
    const std::string shown = c.input.empty() ? "" : "Install directory []: \n";
    EXPECT_EQ(shown + "config=0 passwd=0 resolved=" + inst_dir + "\n", r.out) << c.how;
    EXPECT_EQ("cfg\n", ReadFile(inst_dir + "/medserver.cfg")) << c.how;
    EXPECT_TRUE(PathExists(inst_dir + "/adm_b_db/users/admin")) << c.how;
    EXPECT_FALSE(PathExists(inst_dir + "/Bin/setup")) << c.how;
    EXPECT_TRUE(PathExists(inst_dir + "/Bin")) << c.how;
    EXPECT_FALSE(PathExists(tmp.Sub("ovsetup"))) << c.how;
  }
}

TEST(InstallDirForTest, RelativeNamesLieInTheParentOfTheCurrentDirectory) {
  TempDir tmp("dirfor");
  MakeDirs(tmp.Sub("ovsetup"));
  const struct {
    const char* dir;
    std::string want;
  } cases[] = {
      {"rel dir", tmp.Sub("rel dir")},
      {"a/b/", tmp.Sub("a/b")},
      {"../x", tmp.Sub("../x")},
      {"/opt/media server", "/opt/media server"},
      {"/opt/x//", "/opt/x"},
      {"/", "/"},
      {"", ""},
  };
  RunOptions opts;
  opts.cwd = tmp.Sub("ovsetup");
  ChildResult r = RunInChild(
      [&cases]() {
        for (const auto& c : cases) {
          char* got = ServerInstaller::InstallDirFor(c.dir);
          printf("%s|", Text(got).c_str());
          delete[] got;
        }
        printf("%s", Text(ServerInstaller::InstallDirFor(nullptr)).c_str());
      },
      opts);
  std::string want;
  for (const auto& c : cases) want += c.want + "|";
  EXPECT_EQ(want + "(null)", r.out);
}

TEST(SystemTest, ReturnsTheShellStatus) {
  TestInstaller inst;
  EXPECT_EQ(0, inst.System("true"));
  int st = inst.System("exit 3");
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(3, WEXITSTATUS(st));
}

}  // namespace
}  // namespace orvex_test
