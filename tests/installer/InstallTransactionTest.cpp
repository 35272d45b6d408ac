// InstallTransaction on real install directories: a run killed at any rename
// is undone or finished by the next one, links planted in the install
// directory are never followed, and entries that cannot be removed do not
// block this installation or the later ones.
#include "installer/InstallTransaction.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/ScopedFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ImmutableFiles.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempDir.h"

namespace {

// A child ends with this status, as if killed, when its countdown of
// renames reaches 0 (-1: never).
const int kKilled = 77;
int g_nRenamesBeforeKill = -1;
// When this countdown reaches 0 (-1: never), the next g_nFailures renames
// fail with EIO.
int g_nRenamesBeforeFailure = -1;
int g_nFailures = 0;

}  // namespace

// Every renameat of the test process comes here (the executable's own
// definition goes before the C library's), so that a child can die just
// before a chosen one and leave the file system as a SIGKILL would, or a
// chosen one can fail.
extern "C" int renameat(int nOldFd, const char* szOld, int nNewFd, const char* szNew) noexcept {
  if (g_nRenamesBeforeKill == 0) _exit(kKilled);
  if (g_nRenamesBeforeKill > 0) --g_nRenamesBeforeKill;
  if (g_nRenamesBeforeFailure == 0 && g_nFailures > 0) {
    --g_nFailures;
    errno = EIO;
    return -1;
  }
  if (g_nRenamesBeforeFailure > 0) --g_nRenamesBeforeFailure;
  return static_cast<int>(syscall(SYS_renameat2, nOldFd, szOld, nNewFd, szNew, 0));
}

namespace {

using orvex_test::ChildResult;
using orvex_test::DirNames;
using orvex_test::ImmutableFiles;
using orvex_test::MakeDirs;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RemoveTree;
using orvex_test::RunInChild;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// A tree as path -> what is there: "dir", "-> <target>", or the file's text.
using Tree = std::map<std::string, std::string>;

void ScanInto(const std::string& root, const std::string& rel, Tree* pTree) {
  for (const std::string& name : DirNames(rel.empty() ? root : root + "/" + rel)) {
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    const std::string path = root + "/" + sub;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      (*pTree)[sub] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      (*pTree)[sub] = "dir";
      ScanInto(root, sub, pTree);
    } else {
      (*pTree)[sub] = ReadFile(path);
    }
  }
}

Tree Scan(const std::string& root) {
  Tree tree;
  ScanInto(root, "", &tree);
  return tree;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string AllNotes(const InstallTransaction& tx) {
  std::string s;
  for (const std::string& note : tx.Notes()) s += note + "\n";
  return s;
}

class InstallTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = tmp_.Sub("inst");
    stage_ = inst_ + "/" + InstallTransaction::kStageName;
    outside_ = tmp_.Sub("outside");
    MakeDirs(outside_ + "/users");
    WriteFile(outside_ + "/users/admin", "outside admin\n");
    WriteFile(outside_ + "/file", "outside file\n");
    MakeEarlier();
  }

  // Writes each file of files (path -> text) below root, making the
  // directories on the way.
  static void WriteFiles(const std::string& root, const Tree& files) {
    for (const auto& file : files) {
      const std::string path = root + "/" + file.first;
      MakeDirs(path.substr(0, path.rfind('/')));
      WriteFile(path, file.second);
    }
  }

  // The earlier installation, with an earlier backup and a file of the
  // administrator's own.
  void MakeEarlier() {
    RemoveTree(inst_);
    WriteFiles(inst_, {{"Bin/server", "old server"},
                       {"Plugins/p", "old plugin"},
                       {"Plugins.old/p", "older plugin"},
                       {"adm_b_db/users/admin", "old admin"},
                       {"adm_b_db/users/other", "other user"},
                       {"server.cfg", "old cfg"},
                       {"generated-passwords.txt", "old passwords"},
                       {"notes.txt", "mine"}});
  }

  // Begins tx, stages a new installation and plans it as an installer
  // does: Bin, Plugins and the config replaced (kept as .old when
  // bBackup), the password database merged, the passwords file moved away.
  // 0, or -1 after a failed step.
  static int StageAndPlan(InstallTransaction* tx, bool bBackup) {
    if (tx->Begin() != 0) return -1;
    WriteFiles(tx->NewTree(), {{"Bin/server", "new server"},
                               {"Plugins/p", "new plugin"},
                               {"adm_b_db/users/admin", "new admin"},
                               {"server.cfg", "new cfg"}});
    for (const char* name : {"Bin", "Plugins", "server.cfg"}) tx->Replace(name, bBackup);
    if (tx->Merge("adm_b_db") != 0) return -1;
    tx->Replace("generated-passwords.txt", false);
    return 0;
  }

  // A stage as a killed run may leave it, written by hand: journal (or
  // "committed") holding lines, and old/<n> files with the texts given.
  void MakeStage(const char* journal, const std::string& lines,
                 const std::vector<std::string>& old_files) {
    ASSERT_EQ(0, mkdir(stage_.c_str(), 0700));
    MakeDirs(stage_ + "/new");
    MakeDirs(stage_ + "/old");
    for (size_t i = 0; i < old_files.size(); ++i) {
      WriteFile(stage_ + "/old/" + std::to_string(i), old_files[i]);
    }
    WriteFile(stage_ + "/" + journal, "orvex-setup journal 1\n" + lines, 0600);
  }

  // The attack: adm_b_db moved away and a link to outside_ in its place.
  void PlantLink(const std::string& name) {
    ASSERT_EQ(0, rename((inst_ + "/" + name).c_str(), (inst_ + "/" + name + ".moved").c_str()));
    ASSERT_EQ(0, symlink(outside_.c_str(), (inst_ + "/" + name).c_str()));
  }

  TempDir tmp_{"tx"};
  std::string inst_;
  std::string stage_;
  std::string outside_;
};

TEST_F(InstallTransactionTest, CommitKeepsOneGenerationOfBackupsAndMergesTheDatabase) {
  static const struct {
    bool backup;
    Tree expected;
  } kCases[] = {
      {true,
       {{"Bin", "dir"},
        {"Bin/server", "new server"},
        {"Bin.old", "dir"},
        {"Bin.old/server", "old server"},
        {"Plugins", "dir"},
        {"Plugins/p", "new plugin"},
        {"Plugins.old", "dir"},
        {"Plugins.old/p", "old plugin"},
        {"adm_b_db", "dir"},
        {"adm_b_db/users", "dir"},
        {"adm_b_db/users/admin", "new admin"},
        {"adm_b_db/users/other", "other user"},
        {"notes.txt", "mine"},
        {"server.cfg", "new cfg"},
        {"server.cfg.old", "old cfg"}}},
      // Without backups the earlier entries go, and so does nothing else.
      {false,
       {{"Bin", "dir"},
        {"Bin/server", "new server"},
        {"Plugins", "dir"},
        {"Plugins/p", "new plugin"},
        {"Plugins.old", "dir"},
        {"Plugins.old/p", "older plugin"},
        {"adm_b_db", "dir"},
        {"adm_b_db/users", "dir"},
        {"adm_b_db/users/admin", "new admin"},
        {"adm_b_db/users/other", "other user"},
        {"notes.txt", "mine"},
        {"server.cfg", "new cfg"}}},
  };
  for (const auto& c : kCases) {
    MakeEarlier();
    InstallTransaction tx(inst_);
    ASSERT_EQ(0, StageAndPlan(&tx, c.backup)) << tx.Why();
    ASSERT_EQ(0, tx.Swap()) << tx.Why();
    ASSERT_EQ(0, tx.Commit()) << tx.Why();
    EXPECT_EQ(c.expected, Scan(inst_)) << "backup " << c.backup;
    EXPECT_EQ("", AllNotes(tx));
  }
}

// A child runs the transaction and dies just before its n-th rename, for
// every n; the next run's Recover must leave either the whole earlier
// installation or the whole new one.
TEST_F(InstallTransactionTest, AfterAKillAtAnyRenameTheNextRunUndoesOrFinishesTheSwap) {
  const Tree earlier = Scan(inst_);
  {
    InstallTransaction tx(inst_);
    ASSERT_EQ(0, StageAndPlan(&tx, true)) << tx.Why();
    ASSERT_EQ(0, tx.Swap()) << tx.Why();
    ASSERT_EQ(0, tx.Commit()) << tx.Why();
  }
  const Tree installed = Scan(inst_);
  for (bool in_commit : {false, true}) {
    const char* step = in_commit ? "Commit" : "Swap";
    int n = 0;
    for (;; ++n) {
      MakeEarlier();
      ChildResult r = RunInChild([&] {
        InstallTransaction tx(inst_);
        if (StageAndPlan(&tx, true) != 0 || (in_commit && tx.Swap() != 0)) _exit(1);
        g_nRenamesBeforeKill = n;
        _exit((in_commit ? tx.Commit() : tx.Swap()) == 0 ? 0 : 1);
      });
      if (r.status == 0) break;  // past its last rename
      ASSERT_EQ(kKilled, r.status) << step << " before rename " << n << ": " << r.err;
      // The first rename of each step is the journal's: before it the
      // stage holds nothing yet, or the swap is not yet done.
      const int expected =
          !in_commit
              ? (n == 0 ? InstallTransaction::kLeftoversRemoved : InstallTransaction::kRolledBack)
              : (n == 0 ? InstallTransaction::kRolledBack : InstallTransaction::kFinished);
      InstallTransaction next(inst_);
      EXPECT_EQ(expected, next.Recover()) << step << " before rename " << n << ": " << next.Why();
      EXPECT_EQ(in_commit && n > 0 ? installed : earlier, Scan(inst_))
          << step << " killed before rename " << n;
      EXPECT_EQ("", AllNotes(next));
    }
    // The journal, then the entries: more than a handful of moments.
    EXPECT_GE(n, in_commit ? 4 : 8) << step;
  }
}

// A rename that fails during the swap: the moves done are undone at once,
// or, when undoing fails too, by the next run.
TEST_F(InstallTransactionTest, ASwapThatFailsAtAnyRenameLeavesTheEarlierInstallation) {
  const Tree earlier = Scan(inst_);
  for (int failures : {1, 2}) {
    int left_for_recover = 0;
    for (int n = 0;; ++n) {
      MakeEarlier();
      InstallTransaction tx(inst_);
      ASSERT_EQ(0, StageAndPlan(&tx, true)) << tx.Why();
      g_nRenamesBeforeFailure = n;
      g_nFailures = failures;
      const int result = tx.Swap();
      const bool failed = g_nFailures < failures;
      g_nRenamesBeforeFailure = -1;
      g_nFailures = 0;
      if (!failed) {
        EXPECT_EQ(0, result) << tx.Why();
        break;
      }
      const std::string at = std::to_string(failures) + " failing from rename " + std::to_string(n);
      EXPECT_TRUE(Contains(tx.Why(), strerror(EIO))) << at << ": " << tx.Why();
      if (result == -2) {
        ++left_for_recover;
        EXPECT_TRUE(Contains(tx.Why(), "; undoing the moves failed too: ")) << at << tx.Why();
        InstallTransaction next(inst_);
        EXPECT_EQ(InstallTransaction::kRolledBack, next.Recover()) << at << ": " << next.Why();
      } else {
        EXPECT_EQ(-1, result) << at;
      }
      EXPECT_EQ(earlier, Scan(inst_)) << at;
    }
    EXPECT_EQ(failures == 2, left_for_recover > 0);
  }
}

TEST_F(InstallTransactionTest, ACommitThatFailsAtAnyRenameIsFinishedOrUndoneByTheNextRun) {
  const Tree earlier = Scan(inst_);
  Tree installed;
  for (int n = 0;; ++n) {
    MakeEarlier();
    InstallTransaction tx(inst_);
    ASSERT_EQ(0, StageAndPlan(&tx, true)) << tx.Why();
    ASSERT_EQ(0, tx.Swap()) << tx.Why();
    g_nRenamesBeforeFailure = n;
    g_nFailures = 1;
    const int result = tx.Commit();
    const bool failed = g_nFailures == 0;
    g_nRenamesBeforeFailure = -1;
    g_nFailures = 0;
    if (!failed || result == 0) {
      // The last rename gives the stage the name of its outcome before it is
      // removed; when that fails, the stage is removed all the same.
      EXPECT_EQ(0, result) << tx.Why();
      EXPECT_EQ(installed, Scan(inst_));
      EXPECT_FALSE(PathExists(inst_ + "/.orvex-setup")) << n;
      if (!failed) break;
      continue;
    }
    EXPECT_EQ(-1, result) << n;
    EXPECT_TRUE(Contains(tx.Why(), strerror(EIO))) << n << ": " << tx.Why();
    // Until the swap is marked done, the next run undoes it.
    InstallTransaction next(inst_);
    EXPECT_EQ(n == 0 ? InstallTransaction::kRolledBack : InstallTransaction::kFinished,
              next.Recover())
        << n << ": " << next.Why();
    if (n == 0) {
      EXPECT_EQ(earlier, Scan(inst_));
    } else if (n == 1) {
      installed = Scan(inst_);
    } else {
      EXPECT_EQ(installed, Scan(inst_)) << n;
    }
  }
  EXPECT_EQ("new server", ReadFile(inst_ + "/Bin/server"));
  EXPECT_EQ("old server", ReadFile(inst_ + "/Bin.old/server"));
}

TEST_F(InstallTransactionTest, RecoveryAfterAKillNeverFollowsALinkPlantedInTheInstallDir) {
  const Tree earlier = Scan(inst_);
  // Killed once the swap was done: the merged users/admin is the new one.
  ChildResult r = RunInChild([&] {
    InstallTransaction tx(inst_);
    _exit(StageAndPlan(&tx, true) == 0 && tx.Swap() == 0 ? kKilled : 1);
  });
  ASSERT_EQ(kKilled, r.status) << r.err;
  PlantLink("adm_b_db");
  const Tree outside = Scan(outside_);

  InstallTransaction next(inst_);
  errno = 0;
  EXPECT_EQ(-1, next.Recover());
  EXPECT_NE(0, errno);
  EXPECT_TRUE(Contains(next.Why(), inst_ + "/adm_b_db is a symbolic link where the earlier run "
                                           "of the installer left a directory; put that "
                                           "directory back in its place"))
      << next.Why();
  EXPECT_EQ(outside, Scan(outside_));
  EXPECT_TRUE(PathExists(stage_ + "/journal"));

  // Done as the text says, the next run undoes the whole swap.
  ASSERT_EQ(0, unlink((inst_ + "/adm_b_db").c_str()));
  ASSERT_EQ(0, rename((inst_ + "/adm_b_db.moved").c_str(), (inst_ + "/adm_b_db").c_str()));
  InstallTransaction again(inst_);
  EXPECT_EQ(InstallTransaction::kRolledBack, again.Recover()) << again.Why();
  EXPECT_EQ(earlier, Scan(inst_));
  EXPECT_EQ(outside, Scan(outside_));
}

// Journals written by hand against a link planted where a directory was:
// whatever they say, nothing outside the install directory is written or
// removed.
TEST_F(InstallTransactionTest, AHandMadeJournalCannotReachThroughALink) {
  static const struct {
    const char* what;
    const char* journal;
    const char* lines;
    std::vector<std::string> old_files;
    const char* link;  // the entry replaced by a link to outside_
    int result;
    const char* why;  // a part of Why() or of the notes
  } kCases[] = {
      {"a new file to take back into the stage",
       "journal",
       "-n- adm_b_db/users/admin\n",
       {},
       "adm_b_db",
       -1,
       "/adm_b_db is a symbolic link where the earlier run"},
      {"an earlier file to put back",
       "journal",
       "o-- adm_b_db/users/admin\n",
       {"planted"},
       "adm_b_db",
       -1,
       "/adm_b_db is a symbolic link where the earlier run"},
      {"a committed backup to make",
       "committed",
       "o-b adm_b_db/users/admin\n",
       {"planted"},
       "adm_b_db",
       InstallTransaction::kFinished,
       "/adm_b_db is a symbolic link."},
      {"a file below a link",
       "journal",
       "-n- Bin/server\n",
       {},
       "Bin",
       -1,
       "/Bin is a symbolic link where the earlier run"},
      {"the link itself: it goes, not what it points to",
       "journal",
       "-n- Bin\n",
       {},
       "Bin",
       InstallTransaction::kRolledBack,
       ""},
      {"a path out of the install directory",
       "journal",
       "o-- ../outside/file\n",
       {"planted"},
       "adm_b_db",
       -1,
       "journal is not a journal this installer can read"},
  };
  for (const auto& c : kCases) {
    MakeEarlier();
    PlantLink(c.link);
    MakeStage(c.journal, c.lines, c.old_files);
    const Tree outside = Scan(outside_);
    InstallTransaction tx(inst_);
    EXPECT_EQ(c.result, tx.Recover()) << c.what << ": " << tx.Why();
    EXPECT_TRUE(Contains(tx.Why() + AllNotes(tx), c.why)) << c.what << ": " << tx.Why();
    EXPECT_EQ(outside, Scan(outside_)) << c.what;
    EXPECT_EQ(c.result == -1, PathExists(stage_)) << c.what;
    RemoveTree(stage_);
  }
}

TEST_F(InstallTransactionTest, SwapRefusesALinkPlantedAfterThePlan) {
  InstallTransaction tx(inst_);
  ASSERT_EQ(0, StageAndPlan(&tx, true)) << tx.Why();
  PlantLink("adm_b_db");
  Tree before = Scan(inst_);
  for (auto it = before.begin(); it != before.end();) {
    it = it->first.compare(0, stage_.size() - inst_.size() - 1, InstallTransaction::kStageName) == 0
             ? before.erase(it)
             : std::next(it);
  }
  const Tree outside = Scan(outside_);
  EXPECT_EQ(-1, tx.Swap());
  EXPECT_TRUE(Contains(tx.Why(), inst_ + "/adm_b_db is a symbolic link where a directory of the "
                                         "installation belongs"))
      << tx.Why();
  EXPECT_EQ(before, Scan(inst_));
  EXPECT_EQ(outside, Scan(outside_));
}

TEST_F(InstallTransactionTest, RecoverActsOnlyOnAStageOfThisUserClosedToOthers) {
  // The stage under its own name, and under the names of the outcome that a
  // run killed while removing it leaves.
  static const struct {
    const char* what;
    int mode;
    bool link;
    bool nobody;
    const char* suffix;
  } kCases[] = {
      {"a link to a stage", 0700, true, false, ""},
      {"a stage others may read", 0750, false, false, ""},
      {"a stage others may write", 0777, false, false, ""},
      {"a stage of another user", 0700, false, true, ""},
      {"a link to an installed stage", 0700, true, false, ".installed"},
      {"an undone stage others may write", 0777, false, false, ".undone"},
      {"an installed stage of another user", 0700, false, true, ".installed"},
  };
  for (const auto& c : kCases) {
    if (c.nobody && !orvex_test::CanActAsNobody()) continue;  // needs root and "nobody"
    MakeEarlier();
    const std::string stage = stage_ + c.suffix;
    const std::string real = c.link ? tmp_.Sub("elsewhere") : stage;
    RemoveTree(real);
    ASSERT_EQ(0, mkdir(real.c_str(), 0700));
    MakeDirs(real + "/new");
    MakeDirs(real + "/old");
    WriteFile(real + "/journal", "orvex-setup journal 1\n-n- notes.txt\n", 0600);
    ASSERT_EQ(0, chmod(real.c_str(), c.mode));
    if (c.nobody) {
      ASSERT_EQ(0, chown(real.c_str(), orvex_test::NobodyUid(), 0));
    }
    if (c.link) {
      ASSERT_EQ(0, symlink(real.c_str(), stage.c_str()));
    }
    const Tree before = Scan(inst_);
    InstallTransaction tx(inst_);
    EXPECT_EQ(-1, tx.Recover()) << c.what;
    EXPECT_TRUE(Contains(tx.Why(), stage + " ")) << c.what << ": " << tx.Why();
    EXPECT_TRUE(Contains(tx.Why(), "remove it and run the installer again")) << tx.Why();
    EXPECT_EQ(before, Scan(inst_)) << c.what;
    RemoveTree(stage);
    RemoveTree(real);
  }
}

// What a run killed while it removed its stage left, under the name of its
// outcome, is removed, and Recover says which outcome it was; the install
// directory is otherwise left as it is.
TEST_F(InstallTransactionTest, AStageKilledWhileItWasRemovedTellsItsOutcome) {
  static const struct {
    const char* suffix;
    int found;
  } kCases[] = {{".installed", InstallTransaction::kRemovedAfterFinish},
                {".undone", InstallTransaction::kRemovedAfterUndo}};
  for (const auto& c : kCases) {
    MakeEarlier();
    const Tree before = Scan(inst_);
    const std::string left = stage_ + c.suffix;
    ASSERT_EQ(0, mkdir(left.c_str(), 0700));
    MakeDirs(left + "/new/Bin/deep");
    WriteFile(left + "/new/Bin/deep/f", "x");
    WriteFile(left + "/committed", "half removed", 0600);
    InstallTransaction tx(inst_);
    EXPECT_EQ(c.found, tx.Recover()) << c.suffix << ": " << tx.Why();
    EXPECT_FALSE(PathExists(left)) << c.suffix;
    EXPECT_EQ(before, Scan(inst_)) << c.suffix;
    EXPECT_EQ(InstallTransaction::kNothing, InstallTransaction(inst_).Recover());
  }
}

TEST_F(InstallTransactionTest, ADeepEarlierTreeGoesWithFewDescriptors) {
  RemoveTree(inst_ + "/Plugins.old");
  MakeDirs(inst_ + "/Plugins.old");
  orvex_test::MakeDeepTree(inst_ + "/Plugins.old", "d", 2000, [](int fd, int level) {
    if (level % 500 == 0) close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  });
  ChildResult r = RunInChild([&] {
    struct rlimit rl = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
    InstallTransaction tx(inst_);
    if (StageAndPlan(&tx, true) != 0 || tx.Swap() != 0 || tx.Commit() != 0) {
      printf("%s\n", tx.Why().c_str());
      _exit(1);
    }
    printf("%s", AllNotes(tx).c_str());
  });
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("old plugin", ReadFile(inst_ + "/Plugins.old/p"));
  EXPECT_EQ(std::vector<std::string>{"p"}, DirNames(inst_ + "/Plugins.old"));
  EXPECT_FALSE(PathExists(stage_));
}

class InstallTransactionImmutableTest : public InstallTransactionTest {
 protected:
  void SetUp() override {
    InstallTransactionTest::SetUp();
    const std::string why = ImmutableFiles::WhyNotIn(tmp_.path());
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // Stages, swaps and commits a new installation; the result of Commit.
  int Install(bool backup, std::string* pNotes) {
    InstallTransaction tx(inst_);
    EXPECT_EQ(InstallTransaction::kNothing, tx.Recover()) << tx.Why();
    if (StageAndPlan(&tx, backup) != 0 || tx.Swap() != 0) {
      ADD_FAILURE() << tx.Why();
      return -1;
    }
    int result = tx.Commit();
    *pNotes = AllNotes(tx);
    EXPECT_FALSE(PathExists(stage_)) << tx.Why();
    return result;
  }

  ImmutableFiles immutable_;
};

// An immutable file in the earlier backup, and in earlier entries given up
// without one: each note names it, the rest goes, and it stays in sight.
TEST_F(InstallTransactionImmutableTest, WhatCannotBeRemovedIsLeftInSightAndBlocksNothing) {
  const std::string eperm = std::string(" cannot be removed (") + strerror(EPERM) + ")";
  MakeDirs(inst_ + "/Plugins.old/x");
  WriteFile(inst_ + "/Plugins.old/x/keep", "k");
  WriteFile(inst_ + "/Plugins.old/x/other", "o");
  ASSERT_TRUE(immutable_.Add(inst_ + "/Plugins.old/x/keep"));
  // The current Plugins holds one too: it becomes the backup now, and is
  // the backup that cannot go next time.
  WriteFile(inst_ + "/Plugins/stuck", "s");
  ASSERT_TRUE(immutable_.Add(inst_ + "/Plugins/stuck"));
  std::string notes;
  EXPECT_EQ(0, Install(true, &notes));
  EXPECT_EQ(inst_ + "/Plugins.old/x/keep" + eperm + "; what remains of " + inst_ +
                "/Plugins.old is left as " + inst_ + "/Plugins.old.unremovable.\n",
            notes);
  EXPECT_EQ(std::vector<std::string>{"x"}, DirNames(inst_ + "/Plugins.old.unremovable"));
  EXPECT_EQ(std::vector<std::string>{"keep"}, DirNames(inst_ + "/Plugins.old.unremovable/x"));
  EXPECT_EQ("old plugin", ReadFile(inst_ + "/Plugins.old/p"));

  // The next run: the earlier backup with "stuck" cannot go either; its
  // remainder takes the next number.
  EXPECT_EQ(0, Install(true, &notes));
  EXPECT_TRUE(Contains(notes, inst_ + "/Plugins.old/stuck" + eperm)) << notes;
  EXPECT_TRUE(Contains(notes, "left as " + inst_ + "/Plugins.old.unremovable.2.")) << notes;
  EXPECT_EQ("new plugin", ReadFile(inst_ + "/Plugins.old/p"));

  // Without backups: the earlier Plugins, holding an immutable file, goes
  // but for it.
  WriteFile(inst_ + "/Plugins/held", "h");
  ASSERT_TRUE(immutable_.Add(inst_ + "/Plugins/held"));
  EXPECT_EQ(0, Install(false, &notes));
  EXPECT_EQ("The earlier " + inst_ + "/Plugins/held" + eperm + "; what remains of it is left as " +
                inst_ + "/Plugins.unremovable.\n",
            notes);
  EXPECT_EQ(std::vector<std::string>{"held"}, DirNames(inst_ + "/Plugins.unremovable"));

  // And the runs after that go through without a word.
  EXPECT_EQ(0, Install(true, &notes));
  EXPECT_EQ("", notes);
  EXPECT_EQ(0, Install(false, &notes));
  EXPECT_EQ("", notes);
}

TEST_F(InstallTransactionImmutableTest, ABackupThatCannotMoveIsKeptAndTheNewOneIsNot) {
  ASSERT_TRUE(immutable_.Add(inst_ + "/Plugins.old"));
  std::string notes;
  EXPECT_EQ(0, Install(true, &notes));
  EXPECT_TRUE(Contains(notes, inst_ + "/Plugins.old is kept as it is, and the earlier " + inst_ +
                                  "/Plugins was not kept."))
      << notes;
  EXPECT_EQ("older plugin", ReadFile(inst_ + "/Plugins.old/p"));
  EXPECT_EQ("new plugin", ReadFile(inst_ + "/Plugins/p"));
  EXPECT_EQ("old server", ReadFile(inst_ + "/Bin.old/server"));
}

TEST_F(InstallTransactionImmutableTest, AStageThatCannotGoIsMovedOutOfTheWay) {
  InstallTransaction tx(inst_);
  ASSERT_EQ(0, StageAndPlan(&tx, true)) << tx.Why();
  WriteFile(tx.NewTree() + "/stray", "s");
  ASSERT_TRUE(immutable_.Add(tx.NewTree() + "/stray"));
  ASSERT_EQ(0, tx.Swap()) << tx.Why();
  EXPECT_EQ(0, tx.Commit()) << tx.Why();
  EXPECT_EQ(stage_ + ".installed/new/stray cannot be removed (" + strerror(EPERM) +
                "); what remains of the installer's stage " + stage_ + " is left as " + inst_ +
                "/orvex-setup.unremovable.\n",
            AllNotes(tx));
  EXPECT_FALSE(PathExists(stage_));
  std::string notes;
  EXPECT_EQ(0, Install(true, &notes));
  EXPECT_EQ("", notes);
}

// Immutable files in the earlier entries do not keep them from coming back.
TEST_F(InstallTransactionImmutableTest, RollbackAndRecoveryPutEveryEarlierEntryBack) {
  WriteFile(inst_ + "/Plugins/stuck", "s");
  ASSERT_TRUE(immutable_.Add(inst_ + "/Plugins/stuck"));
  WriteFile(inst_ + "/adm_b_db/users/frozen", "f");
  ASSERT_TRUE(immutable_.Add(inst_ + "/adm_b_db/users/frozen"));
  const Tree earlier = Scan(inst_);
  {
    InstallTransaction tx(inst_);
    ASSERT_EQ(0, StageAndPlan(&tx, false)) << tx.Why();
    ASSERT_EQ(0, tx.Swap()) << tx.Why();
    EXPECT_EQ(0, tx.Rollback()) << tx.Why();
    EXPECT_EQ("", AllNotes(tx));
  }
  EXPECT_EQ(earlier, Scan(inst_));
  ChildResult r = RunInChild([&] {
    InstallTransaction tx(inst_);
    _exit(StageAndPlan(&tx, false) == 0 && tx.Swap() == 0 ? kKilled : 1);
  });
  ASSERT_EQ(kKilled, r.status) << r.err;
  InstallTransaction next(inst_);
  EXPECT_EQ(InstallTransaction::kRolledBack, next.Recover()) << next.Why();
  EXPECT_EQ(earlier, Scan(inst_));
}

}  // namespace
