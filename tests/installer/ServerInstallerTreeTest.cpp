// The install tree operations of ServerInstaller, in real temporary
// directories: backups, the server config file, the administrator password
// database and the generated passwords.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "credentials/PasswordTool.h"
#include "installer/ServerInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::MakeDirs;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunInChild;
using orvex_test::TempDir;
using orvex_test::WriteFile;

char* NewText(const char* sz) {
  if (sz == nullptr) return nullptr;
  char* p = new char[strlen(sz) + 1];
  strcpy(p, sz);
  return p;
}

// A concrete installer with a config text of the test's choosing and the
// fields the operations read open to the test.
class TreeInstaller : public ServerInstaller {
 public:
  explicit TreeInstaller(const std::string& install_path) {
    m_nPorts = 4;
    Init();
    m_szInstallPath = NewText(install_path.c_str());
    m_szConfigFile = NewText("medserver.cfg");
    m_szDefaultConfigFile = NewText("default.cfg");
  }
  char* GetConfigFileText() override {
    ++text_calls;
    return text == nullptr ? nullptr : NewText(text);
  }

  using ServerInstaller::m_bBackupOldFiles;
  using ServerInstaller::m_bSilent;
  using ServerInstaller::m_szAdminPassword;
  using ServerInstaller::m_szAdminRealm;
  using ServerInstaller::m_szAdminUserID;
  using ServerInstaller::m_szEncoderPassword;
  using ServerInstaller::m_szMonitorPassword;

  const char* text = "Port=554\nName=Test\n";
  int text_calls = 0;
};

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "?";
}

class TreeTest : public ::testing::Test {
 protected:
  std::string Inst(const std::string& name = "") const {
    return name.empty() ? dir_.Sub("inst") : dir_.Sub("inst/" + name);
  }
  void SetUp() override {
    MakeDirs(Inst());
    MakeDirs(dir_.Sub("elsewhere"));
    ASSERT_EQ(chdir(dir_.Sub("elsewhere").c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(Cwd(), dir_.Sub("elsewhere")); }
  TempDir dir_{"tree"};
};

TEST_F(TreeTest, BackupOldFilesKeepsOneGeneration) {
  for (const char* d : {"Bin", "Bin.old", "Plugins", "Lib.old"}) MakeDirs(Inst(d));
  WriteFile(Inst("Bin/setup"), "new bin\n");
  WriteFile(Inst("Bin.old/stale"), "older bin\n");
  WriteFile(Inst("Plugins/p.so"), "plugin\n");
  WriteFile(Inst("Lib.old/stale"), "older lib\n");  // no Lib now
  WriteFile(Inst("medserver.cfg"), "cfg\n");
  WriteFile(Inst("default.cfg.old"), "older default\n");  // no default.cfg now
  WriteFile(Inst("Other"), "not backed up\n");

  TreeInstaller inst(Inst());
  inst.m_bBackupOldFiles = 0;  // not consulted
  EXPECT_EQ(inst.BackupOldFiles(), 0);

  EXPECT_FALSE(PathExists(Inst("Bin")));
  EXPECT_EQ(ReadFile(Inst("Bin.old/setup")), "new bin\n");
  EXPECT_FALSE(PathExists(Inst("Bin.old/stale")));
  EXPECT_EQ(ReadFile(Inst("Plugins.old/p.so")), "plugin\n");
  EXPECT_FALSE(PathExists(Inst("Lib.old")));  // an earlier backup goes regardless
  EXPECT_EQ(ReadFile(Inst("medserver.cfg.old")), "cfg\n");
  EXPECT_FALSE(PathExists(Inst("default.cfg.old")));
  EXPECT_EQ(ReadFile(Inst("Other")), "not backed up\n");

  // A second run with no new tree in between removes the first backups.
  EXPECT_EQ(inst.BackupOldFiles(), 0);
  EXPECT_FALSE(PathExists(Inst("Bin.old")));
  EXPECT_FALSE(PathExists(Inst("Plugins.old")));
  EXPECT_FALSE(PathExists(Inst("medserver.cfg.old")));
}

TEST_F(TreeTest, BackupIfPresentTakesNamesLiterally) {
  TreeInstaller inst(Inst());
  ASSERT_EQ(chdir(Inst().c_str()), 0);
  // Entries a careless command line would hit instead of, or besides, the
  // backup of the name.
  WriteFile(Inst("a.old"), "decoy\n");
  WriteFile(Inst("b.old"), "decoy\n");
  static const char* const names[] = {"a b", "x;touch pwned", "$(touch pwned)", "it's", "-rf", "*"};
  for (const char* name : names) {
    WriteFile(Inst(name), "new\n");
    WriteFile(Inst(std::string(name) + ".old"), "old\n");
    EXPECT_EQ(inst.BackupIfPresent(name), 0) << name;
    EXPECT_FALSE(PathExists(Inst(name))) << name;
    EXPECT_EQ(ReadFile(Inst(std::string(name) + ".old")), "new\n") << name;
  }
  EXPECT_EQ(ReadFile(Inst("a.old")), "decoy\n");
  EXPECT_EQ(ReadFile(Inst("b.old")), "decoy\n");
  EXPECT_FALSE(PathExists(Inst("pwned")));

  // Absent entry: the earlier backup still goes, nothing moves, -1.
  MakeDirs(Inst("Bin.old/sub"));
  EXPECT_EQ(inst.BackupIfPresent("Bin"), -1);
  EXPECT_FALSE(PathExists(Inst("Bin.old")));
  ASSERT_EQ(chdir(dir_.Sub("elsewhere").c_str()), 0);
}

// Runs op on an installer whose install directory does not exist, in a child
// whose output is read; the child reports the result and its directory.
TEST_F(TreeTest, MissingInstallDirectory) {
  const std::string missing = dir_.Sub("no-such-dir");
  const std::string msg = "Error accessing directory " + missing + " (No such file or directory)\n";
  static const struct {
    const char* op;
    int silent;
    bool shown;
  } cases[] = {
      {"backup", 0, true},  {"backup", 1, false}, {"config", 0, true},
      {"config", 1, false}, {"passwd", 0, true},  {"passwd", 1, true},
  };
  for (const auto& c : cases) {
    auto r = RunInChild([&]() {
      TreeInstaller inst(missing);
      inst.m_bSilent = c.silent;
      inst.m_szAdminUserID = NewText("admin");
      inst.m_szAdminPassword = NewText("pw");
      std::string op = c.op;
      int rc = op == "backup"   ? inst.BackupOldFiles()
               : op == "config" ? inst.CreateConfigFile("x.cfg")
                                : inst.UpdatePasswordDatabases();
      printf("|rc=%d calls=%d cwd=%s", rc, inst.text_calls, Cwd().c_str());
    });
    std::string want = (c.shown ? msg : "") + "|rc=-1 calls=0 cwd=" + dir_.Sub("elsewhere");
    EXPECT_EQ(r.out, want) << c.op << " silent " << c.silent;
  }
  EXPECT_FALSE(PathExists(missing));
  EXPECT_FALSE(PathExists(dir_.Sub("elsewhere/x.cfg")));
}

TEST_F(TreeTest, ConfigFileHoldsTheTextExactly) {
  WriteFile(Inst("medserver.cfg"), std::string(500, 'o') + "\n");  // longer than the text
  TreeInstaller inst(Inst());
  inst.text = "# config\r\nPort=554\n\tKey = value with blanks";  // no final line end
  EXPECT_EQ(inst.CreateConfigFile("medserver.cfg"), 0);
  EXPECT_EQ(ReadFile(Inst("medserver.cfg")), inst.text);
  EXPECT_EQ(inst.text_calls, 1);

  const std::string abs = dir_.Sub("abs.cfg");
  EXPECT_EQ(inst.CreateConfigFile(abs.c_str()), 0);
  EXPECT_EQ(ReadFile(abs), inst.text);
  EXPECT_FALSE(PathExists(Inst(dir_.Sub("abs.cfg"))));
}

TEST_F(TreeTest, ConfigFileFailuresAreShownEvenWhenSilent) {
  static const struct {
    const char* file;
    const char* text;
    const char* msg;
  } cases[] = {
      {"nodir/x.cfg", "text", "Error creating nodir/x.cfg (No such file or directory)\n"},
      {"x.cfg", nullptr, "Error creating x.cfg (no text for the config file)\n"},
  };
  for (const auto& c : cases) {
    auto r = RunInChild([&]() {
      TreeInstaller inst(Inst());
      inst.m_bSilent = 1;
      inst.text = c.text;
      int rc = inst.CreateConfigFile(c.file);
      printf("|rc=%d calls=%d cwd=%s", rc, inst.text_calls, Cwd().c_str());
    });
    EXPECT_EQ(r.out, std::string(c.msg) + "|rc=-1 calls=1 cwd=" + dir_.Sub("elsewhere")) << c.file;
    EXPECT_FALSE(PathExists(Inst(c.file))) << c.file;
  }
}

// The names in a directory, sorted, each followed by a blank.
std::string Entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
  }
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

class PasswordDbTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    old_mask_ = umask(022);
  }
  void TearDown() override {
    umask(old_mask_);
    TreeTest::TearDown();
  }
  mode_t old_mask_ = 0;
};

TEST_F(PasswordDbTest, LayoutAndAdministratorFile) {
  MakeDirs(Inst("adm_b_db"));
  static const struct {
    const char* realm;
    const char* content;
  } cases[] = {
      // MD5("admin:Orvex Admin Realm:pw 1"): the password itself is not stored.
      {"Orvex Admin Realm", "7a33644244d59cfcea1b65a4a521b9a4;*;1\n"},
      {nullptr, "pw 1;*;1\n"},  // no realm to digest with
      {"", "pw 1;*;1\n"},
  };
  for (const auto& c : cases) {
    auto r = RunInChild([&]() {
      TreeInstaller inst(Inst());
      inst.m_szAdminUserID = NewText("admin");
      inst.m_szAdminPassword = NewText("pw 1");
      inst.m_szAdminRealm = NewText(c.realm);
      printf("|rc=%d", inst.UpdatePasswordDatabases());
    });
    EXPECT_EQ(r.out, "|rc=0") << "no message, also when the directories exist";
    EXPECT_EQ(ReadFile(Inst("adm_b_db/users/admin")), c.content);
    struct stat st;
    ASSERT_EQ(stat(Inst("adm_b_db/users/admin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  for (const char* sub : {"users", "guids", "logs", "redirect"}) {
    struct stat st;
    ASSERT_EQ(stat(Inst(std::string("adm_b_db/") + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  // Only the administrator's file is written.
  EXPECT_EQ(Entries(Inst("adm_b_db")), "guids logs redirect users ");
  EXPECT_EQ(Entries(Inst("adm_b_db/users")), "admin ");
  EXPECT_EQ(Entries(Inst("adm_b_db/guids")) + Entries(Inst("adm_b_db/logs")) +
                Entries(Inst("adm_b_db/redirect")),
            "");
}

TEST_F(PasswordDbTest, NothingWithoutDatabaseOrAccount) {
  static const struct {
    bool db;
    const char* user;
    const char* password;
    const char* msg;
  } cases[] = {
      {false, "admin", "pw", ""},  // no "adm_b_db": nothing made, nothing said
      {true, nullptr, "pw",
       "Error creating the administrator password file (no administrator user name set)\n"},
      {true, "admin", nullptr,
       "Error creating the administrator password file (no administrator password set)\n"},
      {true, "../admin", "pw", ""},  // refused as a file name, silently
  };
  for (const auto& c : cases) {
    orvex_test::RemoveTree(Inst("adm_b_db"));
    if (c.db) MakeDirs(Inst("adm_b_db"));
    auto r = RunInChild([&]() {
      TreeInstaller inst(Inst());
      inst.m_bSilent = 1;
      inst.m_szAdminUserID = NewText(c.user);
      inst.m_szAdminPassword = NewText(c.password);
      printf("|rc=%d", inst.UpdatePasswordDatabases());
    });
    EXPECT_EQ(r.out, std::string(c.msg) + "|rc=-1") << (c.user ? c.user : "(null user)");
    EXPECT_FALSE(PathExists(Inst("adm_b_db/users/admin")));
    EXPECT_FALSE(PathExists(Inst("admin")));
    if (!c.db) {
      EXPECT_FALSE(PathExists(Inst("adm_b_db")));
    }
    if (c.user == nullptr || c.password == nullptr) {
      EXPECT_FALSE(PathExists(Inst("adm_b_db/users")));
    }
  }
}

TEST(GenerateRandomPasswordsTest, FillsOnlyNullFields) {
  char admin[] = "";
  char encoder[] = "enc";
  TreeInstaller inst("/nonexistent");
  inst.m_szAdminPassword = admin;
  inst.m_szEncoderPassword = encoder;
  inst.m_szMonitorPassword = nullptr;
  srandom(42);
  inst.GenerateRandomPasswords();
  EXPECT_EQ(inst.m_szAdminPassword, admin);  // an empty text counts as set
  EXPECT_EQ(inst.m_szEncoderPassword, encoder);
  srandom(42);
  char* want = PasswordTool::GenerateRandomPassword();
  EXPECT_STREQ(inst.m_szMonitorPassword, want);
  delete[] want;

  // All three set: nothing drawn, nothing changed.
  char* monitor = inst.m_szMonitorPassword;
  srandom(7);
  inst.GenerateRandomPasswords();
  EXPECT_EQ(inst.m_szMonitorPassword, monitor);
  long next = random();
  srandom(7);
  EXPECT_EQ(next, random());

  // All null: filled in the order admin, encoder, monitor.
  TreeInstaller fresh("/nonexistent");
  srandom(99);
  fresh.GenerateRandomPasswords();
  srandom(99);
  for (char* got :
       {fresh.m_szAdminPassword, fresh.m_szEncoderPassword, fresh.m_szMonitorPassword}) {
    char* expect = PasswordTool::GenerateRandomPassword();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, expect);
    delete[] expect;
  }
}

}  // namespace
