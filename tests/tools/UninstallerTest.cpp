// The uninstaller image ("<install dir>/uninstall") of each machine, run
// for real on installations made with the framework's manifest: verify,
// dry run, the question, what an uninstall removes and keeps, purge, the
// stop command, planted links, the lock, and root's refusal of a directory
// that others can change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/DirectoryLock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PtySession.h"
#include "tests/support/TempDir.h"
#include "tests/tools/InstalledTree.h"

namespace orvex_test {
namespace {

// Fixture for running the uninstaller image of the machine that GetParam() names. A test makes an
// installation at inst_, disturbs it, runs the image as a child process and judges the run by its
// exit status, its output and Snapshot maps taken before and after. The constructor fills a
// sibling directory and records it in outside_ before a test body starts, so a run that strays
// through a link shows up as a difference there. Only the path of inst_ is set up here: whether
// the directory exists before the installation is made matters to purge.
class UninstallerTest : public ::testing::TestWithParam<std::string> {
 protected:
  UninstallerTest() : tmp_("uninstall"), inst_(tmp_.Sub("inst")) {
    // Beside the installation: what it must never touch.
    MakeDirs(tmp_.Sub("outside/Plugins"));
    // b.so and server.cfg bear names the installation uses too, so an uninstaller that followed a
    // planted link would find something here to remove.
    WriteFile(tmp_.Sub("outside/Plugins/b.so"), "plugin b\n");
    WriteFile(tmp_.Sub("outside/server.cfg"), "Port=8080\n", 0600);
    // Taken last, once the outside is complete; a file written after this would look like damage
    // done by the uninstaller.
    outside_ = Snapshot(tmp_.Sub("outside"));
  }

  // Compares names, types, modes and contents at once, since a Snapshot maps each path to a text
  // such as "file 420 d\n" (420 is 0644 in decimal).
  void ExpectOutsideUntouched() { EXPECT_EQ(Snapshot(tmp_.Sub("outside")), outside_); }

  // Must stay declared before inst_: members are initialised in order of declaration, and inst_ is
  // built from tmp_.Sub().
  TempDir tmp_;
  std::string inst_;
  std::map<std::string, std::string> outside_;
};

// Runs --verify on a new installation for each row of a table, after the row's one disturbance.
// Exit status 0 means nothing differs, 1 that something does, and 2, checked at the end, that
// there is no manifest to compare with.
TEST_P(UninstallerTest, VerifyNamesEveryChangeOutsideTheData) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing and get the install directory
    // as an argument.
    std::string (*change)(const std::string& dir);
    int status;
    // One line only, even where several are printed; the count in differ covers the rest.
    const char* line;  // expected in the output
    // 0 skips the check of the count, as such a run has no differing entries to sum up.
    int differ;        // the entries the last line counts
  };
  const Case cases[] = {
      {"fresh", [](const std::string&) { return std::string(); }, 0, "as installed", 0},
      {"edited file",
       [](const std::string& d) {
         // Written with mode 0755 again, so that the contents are the only difference and the
         // reason given is not about the mode.
         WriteFile(d + "/Bin/tool", "tool 2\n", 0755);
         return std::string();
       },
       1, "changed: Bin/tool (contents differ)\n", 1},
      {"mode",
       [](const std::string& d) { return std::to_string(chmod((d + "/Bin/tool").c_str(), 0700)); },
       1, "changed: Bin/tool (mode 0755 is now 0700)\n", 1},
      {"removed",
       [](const std::string& d) {
         return std::to_string(unlink((d + "/Plugins/codecs/a.so").c_str()));
       },
       1, "missing: Plugins/codecs/a.so\n", 1},
      {"added",
       [](const std::string& d) {
         WriteFile(d + "/Plugins/new.so", "new\n");
         return std::string();
       },
       1, "added: Plugins/new.so\n", 1},
      {"relinked",
       [](const std::string& d) {
         // symlink() fails on a name that exists, so the old link has to go first.
         unlink((d + "/current").c_str());
         return std::to_string(symlink("Bin/tool", (d + "/current").c_str()));
       },
       1, "changed: current (points elsewhere)\n", 1},
      {"two changes",
       [](const std::string& d) {
         // Two entries differ, Bin/tool and a.so, but the row looks for the line of the second
         // only; the expected count of 2 shows that the first was noticed as well.
         WriteFile(d + "/Bin/tool", "tool 2\n", 0755);
         return std::to_string(unlink((d + "/Plugins/codecs/a.so").c_str()));
       },
       1, "missing: Plugins/codecs/a.so\n", 2},
      {"directory swapped for a link",
       [](const std::string& d) {
         // One swap counts as 4 entries: Plugins itself and three below it. The link is not
         // dangling, since ../outside/Plugins resolves from inst_ to the directory the fixture
         // made, and its b.so must not pass for the installed one.
         RemoveTree(d + "/Plugins");
         return std::to_string(symlink("../outside/Plugins", (d + "/Plugins").c_str()));
       },
       1, "changed: Plugins (is no longer a directory)\n", 4},
      {"data and accounts change as the server runs",
       [](const std::string& d) {
         // New files under Media and adm_b_db are no difference: status stays 0, though the same
         // kind of addition under Plugins is reported above.
         WriteFile(d + "/Media/films/two.mp4", "another\n");
         WriteFile(d + "/adm_b_db/users/bob", "bob\n", 0600);
         return std::string();
       },
       0, "as installed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before left its altered installation here.
    RemoveTree(inst_);
    InstalledTree tree(inst_, GetParam());
    c.change(inst_);
    ChildResult r = tree.Run({"--verify"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // The last line counts the entries that differ, in words that fit.
    if (c.differ > 0) {
      // For differ 1 the text is "1 entry of <dir> differs", for 2 it is "2 entries of <dir>
      // differ"; both are followed by " from what".
      const std::string count = c.differ == 1
                                    ? "1 entry of " + inst_ + " differs"
                                    : std::to_string(c.differ) + " entries of " + inst_ + " differ";
      EXPECT_NE(r.out.find(count + " from what"), std::string::npos) << r.out;
    }
  }
  // The verify itself changes nothing.
  RemoveTree(inst_);
  InstalledTree tree(inst_, GetParam());
  EXPECT_EQ(tree.Run({"--verify"}).status, 0);
  EXPECT_EQ(Snapshot(inst_), tree.Installed());
  // Without the manifest there is nothing to compare with, which must be told apart from a
  // difference found: status 2, not 1.
  unlink((inst_ + "/.orvex-manifest").c_str());
  ChildResult none = tree.Run({"--verify"});
  EXPECT_EQ(none.status, 2) << none.out;
  EXPECT_NE(none.out.find("holds no installation manifest"), std::string::npos) << none.out;
}

// Makes the three kinds of entry that --yes has to spare, namely an edited file, added files and
// the users' data, then compares the complete list of what remains, so both a file too many and a
// file too few fail.
TEST_P(UninstallerTest, YesKeepsDataAccountsAndChangedEntriesAndNamesThem) {
  InstalledTree tree(inst_, GetParam());
  WriteFile(inst_ + "/Bin/tool", "tool edited by the administrator\n", 0755);
  WriteFile(inst_ + "/Plugins/mine.so", "the administrator's plugin\n");
  WriteFile(inst_ + "/notes.txt", "not the installation's\n");
  const auto data = Snapshot(inst_ + "/Media");
  ChildResult r = tree.Run({"--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Warning: kept " + inst_ +
                       "/Bin/tool (contents differ): changed since the install."),
            std::string::npos)
      << r.out;
  // Exactly what is kept stays: the data byte for byte, the databases, the
  // edited file and what was added, with the directories that hold them.
  std::vector<std::string> left;
  // Snapshot returns a map, so the names come out in byte order, capitals before small letters;
  // the expected list has to be written in that order.
  for (const auto& e : Snapshot(inst_)) left.push_back(e.first);
  const std::vector<std::string> expected = {
      "Bin",      "Bin/tool",        "Media",    "Media/films",    "Media/films/one.mp4",
      "Plugins",  "Plugins/mine.so", "adm_b_db", "adm_b_db/users", "adm_b_db/users/admin",
      "notes.txt"};
  EXPECT_EQ(left, expected) << r.out;
  EXPECT_EQ(Snapshot(inst_ + "/Media"), data);
  ExpectOutsideUntouched();
  // Nothing of the installation is left to take away.
  ChildResult again = tree.Run({"--yes"}, "", UninstallerImage(GetParam()));
  // The first run took the manifest away, so this one ends with 2, as --verify does without one.
  // It is started from the kit's image because the installed copy is not among the entries left.
  EXPECT_EQ(again.status, 2) << again.out << again.err;
}

TEST_P(UninstallerTest, PurgeRemovesTheDirectoryItMadeAndNeverAnotherOne) {
  {
    // The install directory does not exist yet, so the installation makes it and purge may remove
    // it whole, with added entries such as mine.so and Bin.old. The inner scope ends this tree
    // before a second one is made at the same path.
    InstalledTree tree(inst_, GetParam());
    WriteFile(inst_ + "/Bin/tool", "edited\n", 0755);
    WriteFile(inst_ + "/Plugins/mine.so", "added\n");
    MakeDirs(inst_ + "/Bin.old");
    WriteFile(inst_ + "/Bin.old/medserver", "old\n");
    ChildResult r = tree.Run({"--purge", "--yes"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(PathExists(inst_)) << r.out;
    EXPECT_NE(r.out.find("and so was " + inst_), std::string::npos) << r.out;
  }
  // A directory that was there before (a home directory): only what the
  // installation made goes.
  MakeDirs(inst_);
  InstalledTree tree(inst_, GetParam());
  // Added after the install, just as mine.so was above, yet it must survive: the difference is
  // that the directory was there before the installation.
  WriteFile(inst_ + "/.profile", "mine\n");
  ChildResult r = tree.Run({"--purge", "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Nothing but .profile may be left, so purge has taken Media and adm_b_db here too.
  EXPECT_EQ(DirNames(inst_), std::vector<std::string>{".profile"}) << r.out;
  ExpectOutsideUntouched();
}

TEST_P(UninstallerTest, DryRunAndADeclinedQuestionChangeNothing) {
  InstalledTree tree(inst_, GetParam());
  WriteFile(inst_ + "/Bin/tool", "edited\n", 0755);
  const auto before = Snapshot(inst_);
  ChildResult dry = tree.Run({"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("remove: Bin/medserver\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("keep: Bin/tool (contents differ)\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("keep: Media (the users' data)\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("keep: adm_b_db (the password database)\n"), std::string::npos);
  EXPECT_EQ(Snapshot(inst_), before);
  // A plain no, an input that ends without an answer, and a wrong answer followed by the short
  // form "n". All three must end with status 1 and the tree as it was, which lets the rounds share
  // one installation.
  for (const char* answer : {"no\n", "", "maybe\nn\n"}) {
    SCOPED_TRACE(answer);
    ChildResult r = tree.Run({}, answer);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Remove Orvex Media Server from " + inst_ + "? (yes/no) [no]: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Nothing was removed."), std::string::npos) << r.out;
    EXPECT_EQ(Snapshot(inst_), before);
  }
  // The same untouched installation now gets a yes, which shows that the earlier rounds failed to
  // remove anything because of the answer alone.
  ChildResult yes = tree.Run({}, "yes\n");
  EXPECT_EQ(yes.status, 0) << yes.out;
  EXPECT_FALSE(PathExists(inst_ + "/Bin/medserver"));
}

// At a terminal, as an administrator answers: a wrong answer is asked
// again, "yes" removes.
TEST_P(UninstallerTest, TheQuestionIsAskedOnTheTerminal) {
  InstalledTree tree(inst_, GetParam());
  // Starts the installed image itself on a pseudo-terminal, where the test can wait for a prompt
  // before it types.
  std::unique_ptr<PtySession> s = PtySession::Spawn({inst_ + "/uninstall"});
  ASSERT_TRUE(s);
  const std::string question = "Remove Orvex Media Server from " + inst_ + "? (yes/no) [no]: ";
  ASSERT_TRUE(s->WaitFor(question)) << s->Output();
  EXPECT_TRUE(PathExists(inst_ + "/Bin/medserver")) << "removed before the answer";
  // The Enter key sends a carriage return, which the terminal turns into the newline the program
  // reads.
  s->Send("maybe\r");
  // Waiting here makes sure that "maybe" was read and turned down before "yes" is typed.
  ASSERT_TRUE(s->WaitFor("Please answer yes or no.")) << s->Output();
  s->Send("yes\r");
  EXPECT_EQ(s->Wait(), 0) << s->Output();
  EXPECT_NE(s->Output().find("Orvex Media Server was removed"), std::string::npos) << s->Output();
  EXPECT_FALSE(PathExists(inst_ + "/Bin"));
}

TEST_P(UninstallerTest, TheStopCommandRunsFirstAndAFailureRemovesNothing) {
  // The log, the script and the "fail" switch lie beside inst_, so they neither alter its
  // snapshots nor vanish with it.
  const std::string log = tmp_.Sub("stop.log");
  // The stop command sees the installation still whole and gets its config.
  WriteFile(tmp_.Sub("stop.sh"),
            "#!/bin/sh\n[ -f \"$2/Bin/medserver\" ] && echo \"stopped $1\" >> " + log + "\n[ -f " +
                tmp_.Sub("fail") + " ] && { echo 'server would not stop'; exit 3; }\nexit 0\n",
            0755);
  // The two placeholders arrive in the script as $1, the path of server.cfg, and $2, the install
  // directory.
  InstalledTree tree(inst_, GetParam(), {tmp_.Sub("stop.sh"), "{config}", "{dir}"});
  // While this file exists the script ends with status 3; removing it further down lets the same
  // installation be uninstalled.
  WriteFile(tmp_.Sub("fail"), "");
  const auto before = Snapshot(inst_);
  ChildResult failed = tree.Run({"--yes"});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.out.find("server would not stop"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("ended with status 3; nothing was removed"), std::string::npos)
      << failed.out;
  EXPECT_EQ(Snapshot(inst_), before);
  unlink(tmp_.Sub("fail").c_str());
  ChildResult r = tree.Run({"--yes"});
  EXPECT_EQ(r.status, 0) << r.out;
  // One line from the failed run and one from the good run. The script logs only while
  // Bin/medserver is still there, so a removal begun before the stop command would cost a line.
  EXPECT_EQ(ReadFile(log), "stopped " + inst_ + "/server.cfg\nstopped " + inst_ + "/server.cfg\n");
  EXPECT_FALSE(PathExists(inst_ + "/Bin"));
}

// Puts links to the outside in place of a directory and a file of the installation. Without
// --purge the links stay, and Plugins is named as kept; with it the links go along with the
// install directory, but what they point to must not change in either round.
TEST_P(UninstallerTest, APlantedLinkIsKeptAndNeverFollowed) {
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "--purge" : "");
    RemoveTree(inst_);
    InstalledTree tree(inst_, GetParam());
    // The same names and contents outside, reached through links where
    // the installation had a directory and a file.
    RemoveTree(inst_ + "/Plugins");
    ASSERT_EQ(symlink(tmp_.Sub("outside/Plugins").c_str(), (inst_ + "/Plugins").c_str()), 0);
    unlink((inst_ + "/server.cfg").c_str());
    ASSERT_EQ(symlink(tmp_.Sub("outside/server.cfg").c_str(), (inst_ + "/server.cfg").c_str()), 0);
    std::vector<std::string> args = {"--yes"};
    if (purge) args.push_back("--purge");
    ChildResult r = tree.Run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Checked before the rounds part ways, because purge is the one that deletes most and could do
    // the most harm through a link.
    ExpectOutsideUntouched();
    if (!purge) {
      EXPECT_NE(r.out.find("kept " + inst_ + "/Plugins (is no longer a directory)"),
                std::string::npos)
          << r.out;
      EXPECT_TRUE(PathExists(inst_ + "/server.cfg"));
    } else {
      EXPECT_FALSE(PathExists(inst_)) << r.out;
    }
  }
}

// The test process itself plays the running installer: it holds the lock through fd while the
// uninstaller runs as a child, which must give up with status 1 and leave the tree alone.
TEST_P(UninstallerTest, TheInstallersLockKeepsItOut) {
  InstalledTree tree(inst_, GetParam());
  int fd = -1;
  char why[256];
  ASSERT_EQ(DirectoryLock::Lock(inst_.c_str(), true, &fd, why, sizeof why), DirectoryLock::kLocked)
      << why;
  const auto before = Snapshot(inst_);
  ChildResult r = tree.Run({"--yes"});
  // Closing the descriptor gives up the lock; the last run below depends on that to succeed.
  close(fd);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("an installation or uninstall of " + inst_ + " is running"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Snapshot(inst_), before);
  EXPECT_EQ(tree.Run({"--yes"}).status, 0);
}

TEST_P(UninstallerTest, RootRefusesADirectoryAnotherUserCanChangeAndAUserUninstallsTheirOwn) {
  if (!CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  InstalledTree tree(inst_, GetParam());
  const auto before = Snapshot(inst_);
  // Two separate grounds for refusal: round 0 makes the directory writable for everyone, round 1
  // gives it to another owner.
  for (int how : {0, 1}) {
    if (how == 0) {
      ASSERT_EQ(chmod(inst_.c_str(), 0777), 0);
    } else {
      ASSERT_EQ(chown(inst_.c_str(), NobodyUid(), 0), 0);
    }
    ChildResult r = tree.Run({"--yes"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("another user can change"), std::string::npos) << r.out;
    // The changed mode or owner of inst_ itself does not show here, as a Snapshot lists what is
    // below the directory and not the directory.
    EXPECT_EQ(Snapshot(inst_), before);
    // Both properties are put back after each round, so that round 1 tests the owner alone and the
    // loop ends with a directory of root's.
    ASSERT_EQ(chmod(inst_.c_str(), 0755), 0);
    ASSERT_EQ(chown(inst_.c_str(), 0, 0), 0);
  }
  // An ordinary user's own installation, in a directory of theirs: --yes
  // keeps the data and an edited file, --purge takes everything.
  const std::string home = tmp_.Sub("home");
  MakeDirs(home);
  // nobody has to own home, since making and removing "inst" both need write permission in its
  // parent.
  ASSERT_EQ(chown(home.c_str(), NobodyUid(), 0), 0);
  // Lets nobody pass through the temporary directory to reach home.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  const std::string image = UninstallerImage(GetParam());
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "--purge" : "--yes");
    RemoveTree(home + "/inst");
    // Done in a child because the change of user must not affect the test process, which needs
    // root again for the chown below.
    ChildResult made = RunInChild([&] {
      BecomeUser(NobodyUid());
      ExecArgv({"/bin/sh", "-c",
                "mkdir -p " + home + "/inst/Bin " + home + "/inst/Data && echo x > " + home +
                    "/inst/Bin/x && echo y > " + home + "/inst/Bin/y && echo d > " + home +
                    "/inst/Data/d && cp " + image + " " + home + "/inst/uninstall"});
    });
    ASSERT_EQ(made.status, 0) << made.err;
    // The manifest of what nobody installed, written as nobody's install would.
    InstallManifest m;
    m.m_szProduct = "Orvex Media Server";
    // Records that the install made the directory, which is what allows --purge to remove it.
    m.m_bMadeDir = 1;
    std::string why;
    // Describes the tree while Bin/y still holds "y", so the edit made later counts as a change;
    // Data is marked as the users' data.
    ASSERT_EQ(m.Describe(home + "/inst", {{"Data", "data"}}, InstallManifest::kFileName, &why), 0)
        << why;
    WriteFile(home + "/inst/.orvex-manifest", m.Text());
    ASSERT_EQ(chown((home + "/inst/.orvex-manifest").c_str(), NobodyUid(), 0), 0);
    ChildResult r = RunInChild([&] {
      BecomeUser(NobodyUid());
      // Leaves with 3 if the edit fails, so that the uninstaller does not run on an unedited file
      // and the status check reports it.
      if (system(("echo edited > " + home + "/inst/Bin/y").c_str()) != 0) _exit(3);
      std::vector<std::string> argv = {home + "/inst/uninstall", "--yes"};
      if (purge) argv.push_back("--purge");
      ExecArgv(argv);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (purge) {
      EXPECT_FALSE(PathExists(home + "/inst")) << r.out;
    } else {
      // Modes are in decimal: 493 is 0755 and 420 is 0644. The unchanged Bin/x is gone, while Bin
      // stays because the edited y is in it.
      EXPECT_EQ(Snapshot(home + "/inst"),
                (std::map<std::string, std::string>{{"Bin", "dir 493 "},
                                                    {"Bin/y", "file 420 edited\n"},
                                                    {"Data", "dir 493 "},
                                                    {"Data/d", "file 420 d\n"}}))
          << r.out;
    }
  }
  // nobody could have removed home's contents freely, so this checks that purge stops at the
  // install directory and leaves its parent.
  EXPECT_TRUE(PathExists(home));
}

// Runs the whole suite once per machine and uses the machine's name as the test's suffix, so the
// names must be unique and free of characters such as dashes that gtest does not accept there.
INSTANTIATE_TEST_SUITE_P(Machines, UninstallerTest, ::testing::ValuesIn(UninstallerCpus()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace orvex_test
