// End-to-end, as root: the sample package installed where another user has a
// hand in the install directory, and over earlier installations that left
// what cannot easily be removed (trees of any depth, immutable files).
//
// The other user is "nobody". Each case runs the real package, as an
// administrator would, and then looks at the install directory and at what
// lies outside it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/example/SampleInstallSupport.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/ImmutableFiles.h"
#include "tests/support/OtherUser.h"

namespace orvex_test {
namespace {

// Runs command as nobody through the shell; its status.
int AsNobody(const std::string& command) {
  return RunInChild([&] {
           BecomeUser(NobodyUid());
           execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
           _exit(127);
         })
      .status;
}

class SampleInstallHostileDirTest : public ::testing::TestWithParam<SamplePackage> {
 protected:
  SampleInstallHostileDirTest() : dir_("sample-hostile"), ports_(FreeSamplePorts()) {
    // nobody must reach the directories the cases give it.
    chmod(dir_.path().c_str(), 0755);
    WriteFile(dir_.Sub("answers.cfg"), PortLines(ports_));
  }

  void SetUp() override {
    if (!CanActAsNobody()) GTEST_SKIP() << "acting as another user needs root and a nobody user";
  }

  ChildResult Install(const std::string& inst, const std::vector<std::string>& more = {},
                      const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {GetParam().path, "-s", "4838", "-d", inst, "-cfg", "answers.cfg"});
    argv.insert(argv.end(), more.begin(), more.end());
    RunOptions opts;
    opts.cwd = dir_.path();
    opts.merge_stderr = true;
    return RunProgram(argv, opts);
  }

  bool Works(const std::string& inst) {
    return RunProgram({inst + "/Bin/medserver", "--check"}).status == 0;
  }

  TempDir dir_;
  SamplePorts ports_;
};

// Directories that another user could change are refused before anything
// changes, naming the directory and who; the option goes on all the same.
TEST_P(SampleInstallHostileDirTest, RootRefusesADirectoryThatAnotherUserCanWrite) {
  const struct {
    const char* name;
    const char* inst;   // below the case's directory
    const char* setup;  // shell commands run there as root first
    const char* named;  // what the refusal must name
  } cases[] = {
      {"owned by nobody", "inst", "mkdir inst && chown nobody inst", "/inst"},
      {"writable by every user", "inst", "mkdir inst && chmod 0777 inst", "/inst"},
      {"parent writable by every user", "open/inst", "mkdir open && chmod 0777 open", "/open"},
      {"parent owned by nobody, install dir missing", "theirs/new/inst",
       "mkdir theirs && chown nobody theirs", "/theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir_.Sub(std::string("case-") + std::to_string(&c - cases));
    MakeDirs(base);
    ASSERT_EQ(RunShell(std::string("cd '") + base + "' && " + c.setup).status, 0);
    const std::string inst = base + "/" + c.inst;
    const std::string before = TreeSnapshot(base);
    ChildResult r = Install(inst);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: " + base + c.named), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--unsafe-install-dir"), std::string::npos) << r.out;
    EXPECT_EQ(TreeSnapshot(base), before) << "something changed before the refusal";

    ChildResult anyway = Install(inst, {"--unsafe-install-dir"});
    EXPECT_EQ(anyway.status, 0) << anyway.out;
    EXPECT_TRUE(Works(inst));
  }
  // A sticky directory that others can write is fine for a directory of
  // root's own inside it.
  const std::string sticky = dir_.Sub("sticky");
  MakeDirs(sticky);
  chmod(sticky.c_str(), 01777);
  ChildResult r = Install(sticky + "/inst");
  EXPECT_EQ(r.status, 0) << r.out;
}

// Root installed into nobody's directory (with the option); a reinstall is
// killed at each of its renames; nobody then puts a link to another
// directory in place of the password database. The next run never writes
// or removes anything through the link, whatever the journal says.
TEST_P(SampleInstallHostileDirTest, ALinkPlantedAfterAKillLeadsNowhere) {
  if (!StraceWorks()) GTEST_SKIP() << "strace cannot trace processes here";
  const std::string inst = dir_.Sub("inst");
  const std::string outside = dir_.Sub("outside");
  int tried = 0, refused = 0, leaked = 0;
  for (int k = 1; k <= 80; ++k) {
    SCOPED_TRACE("SIGKILL at rename " + std::to_string(k));
    RemoveTree(inst);
    RemoveTree(outside);
    MakeDirs(inst);
    ASSERT_EQ(chown(inst.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(Install(inst, {"--unsafe-install-dir"}).status, 0);
    // What the link points at: a database of root's elsewhere.
    ASSERT_EQ(RunShell("mkdir -p '" + outside + "/users' && echo kept > '" + outside +
                       "/users/admin' && echo kept > '" + outside + "/users/other'")
                  .status,
              0);
    const std::string outside_before = TreeSnapshot(outside) + ReadFile(outside + "/users/admin");

    ChildResult killed = Install(inst, {"--unsafe-install-dir"},
                                 StraceInject("rename,renameat,renameat2", "KILL", k));
    if (killed.status == 0) break;  // past the last rename
    ++tried;
    ASSERT_EQ(AsNobody("cd '" + inst + "' && mv adm_b_db adm_b_db.gone && ln -s '" + outside +
                       "' adm_b_db"),
              0);
    ChildResult next = Install(inst, {"--unsafe-install-dir"});
    const bool same = TreeSnapshot(outside) + ReadFile(outside + "/users/admin") == outside_before;
    EXPECT_TRUE(same) << "the run after the kill changed the link's target:\n" << next.out;
    leaked += !same;
    if (next.status != 0) {
      ++refused;
      EXPECT_NE(next.out.find("adm_b_db"), std::string::npos) << next.out;
    }
  }
  EXPECT_GT(tried, 10) << "fewer renames than a reinstall makes";
  printf("  planted link: %d kill moments tried, %d next runs refused, %d wrote outside\n", tried,
         refused, leaked);
}

// User data that the clean-up of old trees cannot take at once: a Plugins
// tree 300 levels deep, and an immutable file in a ".old" backup or in an
// entry that "-nb" discards. The reinstall and the runs after it go through,
// with and without backups, and what cannot go is named and left in view.
TEST_P(SampleInstallHostileDirTest, LeftoversNeverBlockTheNextInstall) {
  const std::string why = ImmutableFiles::WhyNotIn(dir_.path());
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string inst = dir_.Sub("inst");
  for (bool backups : {true, false}) {
    SCOPED_TRACE(backups ? "with backups" : "with -nb");
    ImmutableFiles immutable;  // changeable again before the next round
    const std::vector<std::string> nb =
        backups ? std::vector<std::string>{} : std::vector<std::string>{"-nb"};
    RemoveTree(inst);
    ASSERT_EQ(Install(inst).status, 0);
    // 300 levels of 60-character names: a path far longer than PATH_MAX.
    MakeDeepTree(inst + "/Plugins", std::string(60, 'd'), 300, [](int fd, int level) {
      if (level == 300) close(openat(fd, "deepest.dat", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    for (int run = 0; run < 3; ++run) {
      ChildResult r = Install(inst, nb);
      EXPECT_EQ(r.status, 0) << "run " << run << ":\n" << r.out;
      EXPECT_FALSE(PathExists(inst + "/.orvex-setup")) << r.out;
      EXPECT_TRUE(Works(inst));
    }

    // An immutable file where the next run must remove it.
    const std::string held = backups ? inst + "/Plugins.old/held.dat" : inst + "/Plugins/held.dat";
    if (backups) {
      ASSERT_EQ(Install(inst).status, 0);  // a Plugins.old to hold it
    }
    WriteFile(held, "immutable\n");
    ASSERT_TRUE(immutable.Add(held));
    for (int run = 0; run < 3; ++run) {
      ChildResult r = Install(inst, nb);
      EXPECT_EQ(r.status, 0) << "run " << run << ":\n" << r.out;
      EXPECT_FALSE(PathExists(inst + "/.orvex-setup")) << r.out;
      EXPECT_TRUE(Works(inst));
      if (run == 0) {
        EXPECT_NE(r.out.find("Warning: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("held.dat"), std::string::npos) << r.out;
      }
    }
    // It is still in view, under the install directory.
    EXPECT_NE(RunShell("find '" + inst + "' -name held.dat -not -path '*/.orvex-setup/*'").out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, SampleInstallHostileDirTest,
                         ::testing::ValuesIn(SamplePackages()), PackageName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SampleInstallHostileDirTest);

}  // namespace
}  // namespace orvex_test
