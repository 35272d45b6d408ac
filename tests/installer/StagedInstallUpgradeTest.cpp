// Upgrades by a small installer on the framework (StagedSetup.cpp beside
// this file) over an installation that its users and its administrator have
// changed: accounts added and passwords kept, data, an edited config file,
// a plug-in of their own, a config file's attributes and ACL. Each case runs
// the real program, for each machine the build makes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/PasswordTool.h"
#include "installer/InstallManifest.h"
#include "tests/installer/ManifestCheck.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CpuFiles.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_STAGED_SETUPS
#define ORVEX_STAGED_SETUPS ""
#endif

namespace orvex_test {
namespace {

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StagedInstallUpgradeTest : public ::testing::TestWithParam<CpuFile> {
 protected:
  StagedInstallUpgradeTest()
      : dir_("staged-upgrade"), inst_(dir_.Sub("inst")), start_(dir_.Sub("start")) {
    WriteFile(Answers("first"), "AdminPassword=first password\n");
    WriteFile(Answers("second"), "AdminPassword=second password\n");
    WriteFile(Answers("none"), "# no password: the users keep theirs\n");
  }

  std::string Answers(const std::string& name) const { return dir_.Sub(name + ".cfg"); }

  std::string Payload(int generation) {
    const std::string tree = dir_.Sub("payload-" + std::to_string(generation));
    if (!PathExists(tree)) {
      ChildResult r =
          RunProgram({GetParam().path, "--make-payload", tree, std::to_string(generation)});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return tree;
  }

  // Installs generation's payload with the answers given; "-p": not silent,
  // so that the messages and the check's output can be read.
  ChildResult Install(int generation, const std::string& answers,
                      const std::vector<std::string>& more = {},
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
    RemoveTree(start_ + "/ovsetup");
    MakeDirs(start_);
    EXPECT_EQ(RunProgram({"cp", "-a", Payload(generation), start_ + "/ovsetup"}).status, 0);
    std::vector<std::string> argv = {"./Bin/setup", "--generation", std::to_string(generation),
                                     "-p",          "4838",         "-d",
                                     inst_,         "-cfg",         Answers(answers)};
    argv.insert(argv.end(), more.begin(), more.end());
    RunOptions opts;
    opts.cwd = start_ + "/ovsetup";
    opts.merge_stderr = true;
    opts.env = env;
    return RunProgram(argv, opts);
  }

  std::string Entry(const std::string& password) const {
    const std::string realm = ReadKeyValues(inst_ + "/staged.cfg")["AdminRealm"];
    char digest[33];
    PasswordTool::MakePasswordEntry("admin", realm.c_str(), password.c_str(), digest);
    return std::string(digest) + ";*;1\n";
  }

  TempDir dir_;
  std::string inst_;
  std::string start_;
};

// An upgrade whose installer sets no password: every account stays as it
// was, the administrator's and one added since, and the check, which reads
// the accounts of the tree it checks, passes on the staged tree and on the
// installed one.
TEST_P(StagedInstallUpgradeTest, AnUpgradeThatSetsNoPasswordKeepsEveryAccount) {
  ChildResult first = Install(1, "first");
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string admin = ReadFile(inst_ + "/adm_b_db/users/admin");
  ASSERT_EQ(admin, Entry("first password"));
  char digest[33];
  PasswordTool::MakePasswordEntry("bob", "r", "bob's", digest);
  WriteFile(inst_ + "/adm_b_db/users/bob", std::string(digest) + ";*;1\n", 0600);
  WriteFile(inst_ + "/adm_b_db/logs/access.log", "what the server logged\n", 0600);

  for (const std::vector<std::string>& more :
       {std::vector<std::string>{}, std::vector<std::string>{"-nb"}}) {
    SCOPED_TRACE(more.empty() ? "with backups" : "-nb");
    ChildResult up = Install(2, "none", more);
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_TRUE(Contains(up.out, "accounts: admin bob")) << up.out;
    EXPECT_EQ(ReadFile(inst_ + "/adm_b_db/users/admin"), admin);
    EXPECT_EQ(ReadFile(inst_ + "/adm_b_db/users/bob"), std::string(digest) + ";*;1\n");
    EXPECT_EQ(ReadFile(inst_ + "/adm_b_db/logs/access.log"), "what the server logged\n");
    EXPECT_FALSE(PathExists(inst_ + "/adm_b_db/users.old/admin")) << "nothing was replaced";
    EXPECT_EQ(ManifestMismatch(inst_), "");
  }
}

// An account whose password the installer sets is replaced, and the entry
// it replaced is kept outside users/, named in the run's message.
TEST_P(StagedInstallUpgradeTest, AReplacedAccountEntryIsKeptAndNamed) {
  ASSERT_EQ(Install(1, "first").status, 0);
  ChildResult up = Install(2, "second");
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_EQ(ReadFile(inst_ + "/adm_b_db/users/admin"), Entry("second password"));
  EXPECT_EQ(ReadFile(inst_ + "/adm_b_db/users.old/admin"), Entry("first password"));
  EXPECT_TRUE(
      Contains(up.out, "its earlier entry is kept as " + inst_ + "/adm_b_db/users.old/admin"))
      << up.out;
  EXPECT_FALSE(Contains(up.out, "second password")) << "a password in a message";
  // One generation: the next replacement keeps only the one before it.
  ASSERT_EQ(Install(2, "first").status, 0);
  EXPECT_EQ(ReadFile(inst_ + "/adm_b_db/users.old/admin"), Entry("second password"));
}

// A data entry is staged on the first install, and on upgrades, with and
// without backups, stays byte for byte, also when the payload ships an
// entry of the same name; the check finds it through "{dir}".
TEST_P(StagedInstallUpgradeTest, ADataEntrySurvivesUpgradesByteForByte) {
  ChildResult first = Install(1, "first", {"--data"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(ReadFile(inst_ + "/Data/store.db"), "the seed of the data of generation 1\n");
  const std::string data(std::string("users' records \0\x01\xff", 19) + std::string(70000, 'r'));
  WriteFile(inst_ + "/Data/store.db", data, 0640);
  WriteFile(inst_ + "/Data/more.rec", "another record", 0600);
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{"--data"}, std::vector<std::string>{"--data", "-nb"}}) {
    SCOPED_TRACE(Joined(more));
    ChildResult up = Install(2, "first", more);
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_EQ(ReadFile(inst_ + "/Data/store.db"), data);
    EXPECT_EQ(ReadFile(inst_ + "/Data/more.rec"), "another record");
    struct stat st;
    ASSERT_EQ(lstat((inst_ + "/Data/store.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(PathExists(inst_ + "/Data.old"));
    EXPECT_TRUE(Contains(
        up.out, "Keeping the data in " + inst_ + "/Data; the package's copy of it is left out."))
        << up.out;
    EXPECT_TRUE(Contains(up.out, "data: " + inst_ + "/Data")) << up.out;
    EXPECT_TRUE(
        Contains(ReadFile(inst_ + "/" + InstallManifest::kFileName), "data\t-\t-\t-\tData\n"));
    EXPECT_EQ(ManifestMismatch(inst_), "");
  }
}

// The conffile rule: an edited config file is kept, the new one written
// beside it as "<name>.new", and the settings that differ are named; an
// unedited one is replaced; one of an installation without a manifest
// counts as edited.
TEST_P(StagedInstallUpgradeTest, AnEditedConfigFileIsKeptAndTheNewOneWrittenBeside) {
  ASSERT_EQ(Install(1, "first").status, 0);
  const std::string cfg = inst_ + "/staged.cfg";
  ChildResult again = Install(1, "first");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_FALSE(PathExists(cfg + ".new")) << "an unedited config file is replaced";

  const std::string edited = ReadFile(cfg) + "Tuning=by the administrator\n";
  WriteFile(cfg, edited);
  ChildResult up = Install(1, "first");
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_EQ(ReadFile(cfg), edited);
  ASSERT_TRUE(PathExists(cfg + ".new"));
  EXPECT_EQ(ReadKeyValues(cfg + ".new")["Tuning"], "");
  EXPECT_EQ(ReadKeyValues(cfg + ".new")["InstallPath"], inst_);
  EXPECT_TRUE(Contains(up.out, cfg + " was changed since the last install, so it is kept"))
      << up.out;
  EXPECT_TRUE(Contains(up.out, "Settings that differ: ")) << up.out;
  EXPECT_TRUE(Contains(up.out, "Tuning")) << up.out;
  EXPECT_EQ(ManifestMismatch(inst_), "");
  // Still the administrator's the next time: the manifest records what the
  // install wrote, not what the administrator made of it.
  ASSERT_EQ(Install(1, "first").status, 0);
  EXPECT_EQ(ReadFile(cfg), edited);

  // An installation an earlier installer made has no manifest.
  ASSERT_EQ(unlink((inst_ + "/" + InstallManifest::kFileName).c_str()), 0);
  const std::string untouched = ReadFile(cfg + ".new");
  WriteFile(cfg, untouched);
  ChildResult old = Install(1, "first");
  ASSERT_EQ(old.status, 0) << old.out;
  EXPECT_EQ(ReadFile(cfg), untouched);
  EXPECT_TRUE(Contains(old.out, "counts as changed")) << old.out;
}

// A kept config file on which the new installation fails its check (it
// names the earlier generation): the check's failure is the new
// installation's, and the earlier one is put back whole.
TEST_P(StagedInstallUpgradeTest, AKeptConfigFileThatTheNewInstallationFailsOnIsPutBack) {
  ASSERT_EQ(Install(1, "first").status, 0);
  const std::string cfg = inst_ + "/staged.cfg";
  const std::string edited = ReadFile(cfg) + "Tuning=by the administrator\n";
  WriteFile(cfg, edited);
  ChildResult up = Install(2, "first");
  EXPECT_EQ(up.status, 1) << up.out;
  EXPECT_TRUE(Contains(up.out,
                       "ERROR: the new installation does not pass its own check:\n"
                       "  check failed: the config file " +
                           cfg + " is of generation 1, the payload of generation 2\n"))
      << up.out;
  EXPECT_TRUE(Contains(up.out, "treecheck ended with status 1)")) << up.out;
  EXPECT_TRUE(Contains(up.out, "the earlier installation in " + inst_ + " was put back")) << up.out;
  EXPECT_EQ(ReadFile(cfg), edited);
  EXPECT_FALSE(PathExists(cfg + ".new"));
  InstallManifest m;
  std::string why;
  ASSERT_EQ(m.Load(inst_, &why), 1) << why;
  EXPECT_NE(m.Find("Plugins/gen1.plug"), nullptr) << "the earlier manifest is back";
  EXPECT_EQ(m.Find("Plugins/gen2.plug"), nullptr);
  ChildResult check = RunProgram({GetParam().path, "--check-tree", inst_, cfg});
  EXPECT_EQ(check.status, 0) << check.out;
}

// What the administrator added inside a directory the payload replaces
// is carried into the new one and named; an entry the payload ships under
// the same name is the payload's.
TEST_P(StagedInstallUpgradeTest, AnAddedPluginIsCarriedIntoTheNewInstallation) {
  ASSERT_EQ(Install(1, "first").status, 0);
  WriteFile(inst_ + "/Plugins/extra.mine", "my plug-in", 0640);
  MakeDirs(inst_ + "/Plugins/codecs/mine");
  WriteFile(inst_ + "/Plugins/codecs/mine/deep.mine", "deep", 0644);
  WriteFile(inst_ + "/Plugins/gen2.plug", "mine, but the payload ships one");
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{}, std::vector<std::string>{"-nb"}}) {
    SCOPED_TRACE(more.empty() ? "with backups" : "-nb");
    ChildResult up = Install(2, "first", more);
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_EQ(ReadFile(inst_ + "/Plugins/extra.mine"), "my plug-in");
    EXPECT_EQ(ReadFile(inst_ + "/Plugins/codecs/mine/deep.mine"), "deep");
    EXPECT_EQ(ReadFile(inst_ + "/Plugins/gen2.plug"), "the plug-in only of generation 2\n");
    EXPECT_FALSE(PathExists(inst_ + "/Plugins/gen1.plug")) << "an old payload file was carried";
    EXPECT_TRUE(Contains(up.out, "  " + inst_ + "/Plugins/extra.mine\n")) << up.out;
    EXPECT_TRUE(Contains(up.out, "  " + inst_ + "/Plugins/codecs/mine\n")) << up.out;
    EXPECT_EQ(ManifestMismatch(inst_), "");
  }
}

// An added entry that cannot be copied (a tree deeper than a path can
// name) is named in a warning and kept with its earlier directory as
// "Plugins.old", also with "-nb"; the upgrade goes through.
TEST_P(StagedInstallUpgradeTest, AnAddedEntryThatCannotBeCarriedIsKeptInTheBackup) {
  ASSERT_EQ(Install(1, "first").status, 0);
  MakeDeepTree(inst_ + "/Plugins", std::string(60, 'd'), 80, [](int fd, int level) {
    if (level == 80) close(openat(fd, "deepest.mine", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  });
  ChildResult up = Install(2, "first", {"-nb"});
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_TRUE(Contains(up.out, "Warning: " + inst_ + "/Plugins/" + std::string(60, 'd') +
                                   " was added to the earlier installation but cannot be "
                                   "carried into the new one; it is kept in " +
                                   inst_ + "/Plugins.old.\n"))
      << up.out;
  EXPECT_TRUE(PathExists(inst_ + "/Plugins.old/" + std::string(60, 'd')));
  EXPECT_FALSE(PathExists(inst_ + "/Plugins/" + std::string(60, 'd')));
  EXPECT_FALSE(PathExists(inst_ + "/Bin.old")) << "-nb keeps no other backup";
  EXPECT_EQ(ManifestMismatch(inst_), "");
}

// The manifest: every entry, the product, the archive digest the launcher
// hands on, the settings under the installer config file's keys (which
// "-cfg" reads back) and no password anywhere.
TEST_P(StagedInstallUpgradeTest, TheManifestRecordsTheInstallation) {
  const std::string digest(64, 'a');
  ChildResult r = Install(1, "first", {}, {{"ORVEX_PACKAGE_DIGEST", digest}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ManifestMismatch(inst_), "");
  InstallManifest m;
  std::string why;
  ASSERT_EQ(m.Load(inst_, &why), 1) << why;
  EXPECT_EQ(m.m_szArchiveDigest, digest);
  EXPECT_FALSE(m.m_szProduct.empty());
  EXPECT_FALSE(m.m_szVersion.empty());
  EXPECT_EQ(m.m_szInstalledAt.size(), 20u) << m.m_szInstalledAt;
  EXPECT_EQ(m.m_szConfigFile, "staged.cfg");
  const std::string text = ReadFile(inst_ + "/" + InstallManifest::kFileName);
  EXPECT_FALSE(Contains(text, "first password"));
  EXPECT_FALSE(Contains(text, "Password"));
  const std::map<std::string, std::string> cfg = ReadKeyValues(inst_ + "/staged.cfg");
  ASSERT_NE(m.Setting("extraport"), nullptr);
  EXPECT_EQ(*m.Setting("ExtraPort"), cfg.at("ExtraPort"));
  EXPECT_EQ(*m.Setting("DefInstallPath"), inst_);
  EXPECT_EQ(*m.Setting("AdminUserID"), "admin");
  const InstallManifest::Entry* e = m.Find("Bin/treecheck");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->szType, "file");
  EXPECT_EQ(e->nMode, 0755);
  const std::string treecheck_sha = e->szSha256;
  ASSERT_NE(m.Find("adm_b_db"), nullptr);
  EXPECT_EQ(m.Find("adm_b_db")->szType, "accounts");
  EXPECT_EQ(m.Find("adm_b_db/users"), nullptr) << "an account listed";
  EXPECT_EQ(m.Find("Bin/setup"), nullptr);
  // A digest that is no SHA-256 in hex is not recorded.
  ASSERT_EQ(Install(1, "first", {}, {{"ORVEX_PACKAGE_DIGEST", "x; rm -rf /"}}).status, 0);
  ASSERT_EQ(m.Load(inst_, &why), 1) << why;
  EXPECT_EQ(m.m_szArchiveDigest, "");

  // Python reads it with nothing but str.split.
  ChildResult py =
      RunProgram({"python3", "-c",
                  "import sys\n"
                  "head, _, rest = open(sys.argv[1]).read().partition('[Settings]\\n')\n"
                  "settings, _, entries = rest.partition('[Entries]\\n')\n"
                  "kv = dict(l.split('=', 1) for l in settings.splitlines() if l and l[0] != '#')\n"
                  "rows = [l.split('\\t') for l in entries.splitlines() if l and l[0] != '#']\n"
                  "print(kv['ExtraPort'], [r[3] for r in rows if r[4] == 'Bin/treecheck'][0])\n",
                  inst_ + "/" + InstallManifest::kFileName});
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.out, *m.Setting("ExtraPort") + " " + treecheck_sha + "\n");
}

// The config file's extended attributes, its ACL among them, survive an
// upgrade that replaces the file.
TEST_P(StagedInstallUpgradeTest, TheConfigFilesAttributesAndAclSurviveAnUpgrade) {
  ASSERT_EQ(Install(1, "first").status, 0);
  const std::string cfg = inst_ + "/staged.cfg";
  if (setxattr(cfg.c_str(), "user.orvex-test", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes here: " << strerror(errno);
  ChildResult acl = RunProgram({"setfacl", "-m", "u:nobody:r", cfg});
  if (acl.status != 0) GTEST_SKIP() << "no ACL here: " << acl.err;
  ChildResult up = Install(2, "first");
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_FALSE(PathExists(cfg + ".new")) << "the config file was replaced";
  EXPECT_EQ(ReadKeyValues(cfg)["Generation"], "2");
  char value[16] = "";
  EXPECT_EQ(getxattr(cfg.c_str(), "user.orvex-test", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  ChildResult get = RunProgram({"getfacl", "-c", cfg});
  EXPECT_TRUE(Contains(get.out, "user:nobody:r--")) << get.out;
}

// The installation's own uninstaller: a payload without one installs and
// says so; one with the kit's image gets it as "<dir>/uninstall", which
// verifies the installation StagedInstall recorded (its data and accounts
// by name only) and, with --purge, takes it away with the directory the
// first install made.
TEST_P(StagedInstallUpgradeTest, TheInstallationsUninstallerVerifiesAndRemovesIt) {
  ChildResult r = Install(1, "first", {"--data"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(
      r.out, "Note: the package carries no uninstaller; none was installed in " + inst_ + "."))
      << r.out;
  const std::string tree = Payload(2);
  const std::string image = std::string(ORVEX_UNINSTALL_DIR) + "/" + GetParam().cpu + "/uninstall";
  ASSERT_EQ(RunProgram({"cp", image, tree + "/uninstall"}).status, 0);
  r = Install(2, "none", {"--data"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Contains(r.out, "no uninstaller")) << r.out;
  InstallManifest m;
  std::string why;
  ASSERT_EQ(m.Load(inst_, &why), 1) << why;
  EXPECT_EQ(m.m_bMadeDir, 1) << "the first install made the directory";
  ASSERT_NE(m.Find("uninstall"), nullptr);
  EXPECT_EQ(m.Find("uninstall")->szType, "file");

  WriteFile(inst_ + "/Data/new-record", "the users' own\n");
  ChildResult verify = RunProgram({inst_ + "/uninstall", "--verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  WriteFile(inst_ + "/Bin/treecheck", "changed\n", 0755);
  verify = RunProgram({inst_ + "/uninstall", "--verify"});
  EXPECT_EQ(verify.status, 1) << verify.out;
  EXPECT_TRUE(Contains(verify.out, "changed: Bin/treecheck (contents differ)\n")) << verify.out;

  // The config file an install wrote goes (verify names an edit of it); one the administrator
  // edited, which an upgrade kept and recorded as it found it, stays.
  ChildResult plan = RunProgram({inst_ + "/uninstall", "--dry-run"});
  EXPECT_TRUE(Contains(plan.out, "remove: staged.cfg\n")) << plan.out;
  WriteFile(inst_ + "/staged.cfg", ReadFile(inst_ + "/staged.cfg") + "Tuning=mine\n");
  ASSERT_EQ(Install(2, "none", {"--data"}).status, 0);
  plan = RunProgram({inst_ + "/uninstall", "--dry-run"});
  EXPECT_TRUE(Contains(plan.out, "keep: staged.cfg (edited by the administrator)\n")) << plan.out;
  EXPECT_TRUE(Contains(plan.out, "remove: staged.cfg.new\n")) << plan.out;

  ChildResult gone = RunProgram({inst_ + "/uninstall", "--purge", "--yes"});
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_FALSE(PathExists(inst_)) << gone.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, StagedInstallUpgradeTest,
                         ::testing::ValuesIn(CpuFiles(ORVEX_STAGED_SETUPS)), CpuFileName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StagedInstallUpgradeTest);

}  // namespace
}  // namespace orvex_test
