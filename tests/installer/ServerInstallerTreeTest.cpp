// The install tree operations of ServerInstaller, in real temporary
// directories: backups, the server config file, the administrator password
// database and the generated passwords.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "credentials/PasswordTool.h"
#include "installer/ServerInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OtherUser.h"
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

  // Each tree operation and the result it leaves.
  int Backup() {
    BackupOldFiles();
    return LastTreeResult();
  }
  int Config(const char* szFile) {
    CreateConfigFile(szFile);
    return LastTreeResult();
  }
  int Passwords() {
    UpdatePasswordDatabases();
    return LastTreeResult();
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
  EXPECT_EQ(inst.Backup(), 0);

  EXPECT_FALSE(PathExists(Inst("Bin")));
  EXPECT_EQ(ReadFile(Inst("Bin.old/setup")), "new bin\n");
  EXPECT_FALSE(PathExists(Inst("Bin.old/stale")));
  EXPECT_EQ(ReadFile(Inst("Plugins.old/p.so")), "plugin\n");
  EXPECT_FALSE(PathExists(Inst("Lib.old")));  // an earlier backup goes regardless
  EXPECT_EQ(ReadFile(Inst("medserver.cfg.old")), "cfg\n");
  EXPECT_FALSE(PathExists(Inst("default.cfg.old")));
  EXPECT_EQ(ReadFile(Inst("Other")), "not backed up\n");

  // A second run with no new tree in between removes the first backups.
  EXPECT_EQ(inst.Backup(), 0);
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
      int rc = op == "backup"   ? inst.Backup()
               : op == "config" ? inst.Config("x.cfg")
                                : inst.Passwords();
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
  EXPECT_EQ(inst.Config("medserver.cfg"), 0);
  EXPECT_EQ(ReadFile(Inst("medserver.cfg")), inst.text);
  EXPECT_EQ(inst.text_calls, 1);

  const std::string abs = dir_.Sub("abs.cfg");
  EXPECT_EQ(inst.Config(abs.c_str()), 0);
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
      int rc = inst.Config(c.file);
      printf("|rc=%d calls=%d cwd=%s", rc, inst.text_calls, Cwd().c_str());
    });
    EXPECT_EQ(r.out, std::string(c.msg) + "|rc=-1 calls=1 cwd=" + dir_.Sub("elsewhere")) << c.file;
    EXPECT_FALSE(PathExists(Inst(c.file))) << c.file;
  }
}

// A link planted at the config file's name is replaced by the new file; the
// file it points to, and the place a dangling one points to, stay as they
// were.
TEST_F(TreeTest, ConfigFileReplacesALinkInsteadOfWritingThroughIt) {
  const std::string victim = dir_.Sub("victim");
  WriteFile(victim, "not yours\n");
  ASSERT_EQ(symlink(victim.c_str(), Inst("medserver.cfg").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Sub("created").c_str(), Inst("default.cfg").c_str()), 0);
  TreeInstaller inst(Inst());
  for (const char* name : {"medserver.cfg", "default.cfg"}) {
    EXPECT_EQ(inst.Config(name), 0) << name;
    struct stat st;
    ASSERT_EQ(lstat(Inst(name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(ReadFile(Inst(name)), inst.text) << name;
  }
  EXPECT_EQ(ReadFile(victim), "not yours\n");
  EXPECT_FALSE(PathExists(dir_.Sub("created")));
}

// The names in a directory, sorted, each followed by a blank.
std::string Entries(const std::string& dir) {
  std::string out;
  for (const std::string& n : orvex_test::DirNames(dir)) out += n + " ";
  return out;
}

// A write that fails half way gives -1 with the message, and leaves the old
// config file whole and no new file beside it. Each failure is made for real
// in a child, where the limit or the small disk goes with the child.
class FailedWriteTest : public TreeTest {
 protected:
  // In a child: prepare() (which prints "SKIP ..." when it cannot), the old
  // config file, then a config text far larger than the room left. Returns
  // what the child printed.
  std::string Run(const std::function<bool()>& prepare) {
    auto r = RunInChild([&]() {
      if (!prepare()) return;
      WriteFile(Inst("medserver.cfg"), kOldText);
      TreeInstaller inst(Inst());
      std::string big(64 * 1024, 'x');
      inst.text = big.c_str();
      int rc = inst.Config("medserver.cfg");
      printf("|rc=%d old=%d entries=%s", rc, ReadFile(Inst("medserver.cfg")) == kOldText,
             Entries(Inst()).c_str());
    });
    return r.out;
  }
  static constexpr const char* kOldText = "Port=554\n# the old configuration\n";
};

TEST_F(FailedWriteTest, AtAFileSizeLimit) {
  std::string out = Run([]() {
    // Past the limit write() fails with EFBIG instead of raising SIGXFSZ.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    return setrlimit(RLIMIT_FSIZE, &lim) == 0;
  });
  EXPECT_EQ(out,
            "Error writing medserver.cfg (File too large)\n|rc=-1 old=1 entries=medserver.cfg ");
}

// On a 16 KiB tmpfs mounted over the install directory, in a mount
// namespace of the child's own; skipped where the system grants none.
TEST_F(FailedWriteTest, OnAFullDisk) {
  const std::string inst = Inst();
  std::string out = Run([&inst]() {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("orvex-full", inst.c_str(), "tmpfs", 0, "size=16k") != 0) {
      printf("SKIP no tmpfs of our own: %s", strerror(errno));
      return false;
    }
    return true;
  });
  if (out.compare(0, 5, "SKIP ") == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out,
            "Error writing medserver.cfg (No space left on device)\n|rc=-1 old=1 "
            "entries=medserver.cfg ");
}

// Under any umask the config file is at most 0644 and the database
// directories at most 0755; a stricter umask is honoured. (A config file
// that exists keeps its own mode: the next test.)
TEST_F(TreeTest, CreatedFilesAndDirectoriesAreNeverMorePermissiveThanUsual) {
  static const struct {
    mode_t mask;
    mode_t file;
    mode_t dir;
  } cases[] = {
      {000, 0644, 0755}, {002, 0644, 0755}, {022, 0644, 0755}, {027, 0640, 0750}, {077, 0600, 0700},
  };
  for (const auto& c : cases) {
    orvex_test::RemoveTree(Inst());
    MakeDirs(Inst("adm_b_db"));
    auto r = RunInChild([&]() {
      umask(c.mask);
      TreeInstaller inst(Inst());
      inst.m_szAdminUserID = NewText("admin");
      inst.m_szAdminPassword = NewText("pw");
      printf("|rc=%d,%d", inst.Config("medserver.cfg"), inst.Passwords());
    });
    EXPECT_EQ(r.out, "|rc=0,0") << std::oct << c.mask;
    struct stat st;
    ASSERT_EQ(stat(Inst("medserver.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file) << std::oct << "umask " << c.mask;
    ASSERT_EQ(stat(Inst("adm_b_db/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.dir) << std::oct << "umask " << c.mask;
  }
}

// A config file that is there keeps what its administrator gave it: its
// mode whatever the umask (never writable by others, no set-id bits), and its
// owner and group where the installer may give them. The file is replaced,
// so another hard link to it keeps the old text.
TEST_F(TreeTest, ConfigFileKeepsTheModeAndOwnerOfTheFileItReplaces) {
  static const struct {
    mode_t old_mode;
    mode_t mask;
    mode_t want;
  } cases[] = {
      {0640, 022, 0640}, {0600, 000, 0600}, {0660, 077, 0660},
      {0666, 022, 0664}, {0604, 022, 0604}, {04755, 022, 0755},
  };
  // Another owner and group to give the old file: any for root, else a
  // group of this user's other than the one new files get.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    uid = 4321;
    gid = 4322;
  } else {
    gid_t groups[64];
    int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i) {
      if (groups[i] != gid) {
        gid = groups[i];
        break;
      }
    }
  }
  for (const auto& c : cases) {
    const std::string cfg = Inst("medserver.cfg");
    const std::string other = Inst("medserver.cfg.link");
    orvex_test::RemoveTree(other);
    WriteFile(cfg, "old\n");
    ASSERT_EQ(chown(cfg.c_str(), uid, gid), 0) << strerror(errno);
    ASSERT_EQ(chmod(cfg.c_str(), c.old_mode), 0);
    ASSERT_EQ(link(cfg.c_str(), other.c_str()), 0);
    auto r = RunInChild([&]() {
      umask(c.mask);
      TreeInstaller inst(Inst());
      printf("|rc=%d", inst.Config("medserver.cfg"));
    });
    EXPECT_EQ(r.out, "|rc=0") << std::oct << c.old_mode;
    struct stat st;
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.old_mode << " umask " << c.mask;
    EXPECT_EQ(st.st_uid, uid) << std::oct << c.old_mode;
    EXPECT_EQ(st.st_gid, gid) << std::oct << c.old_mode;
    EXPECT_EQ(ReadFile(cfg), "Port=554\nName=Test\n");
    EXPECT_EQ(ReadFile(other), "old\n");
  }
}

// An administrator's extended attributes on the config file, a "user."
// attribute and an ACL (the "system.posix_acl_access" attribute) that grants
// another account read access, are carried over to the file that replaces
// it, with no warning.
TEST_F(TreeTest, ConfigFileKeepsTheAttributesAndAclOfTheFileItReplaces) {
  const std::string cfg = Inst("medserver.cfg");
  WriteFile(cfg, "old\n", 0640);
  if (setxattr(cfg.c_str(), "user.orvex-note", "by the administrator", 20, 0) != 0)
    GTEST_SKIP() << "no user attributes here: " << strerror(errno);
  auto acl = orvex_test::RunProgram({"setfacl", "-m", "u:nobody:r,g:daemon:rw", cfg});
  if (acl.status != 0) GTEST_SKIP() << "no ACLs here: " << acl.err;
  const std::string before = orvex_test::RunProgram({"getfacl", "-c", cfg}).out;
  ASSERT_NE(before.find("user:nobody:r--"), std::string::npos) << before;
  auto r = RunInChild([&]() {
    TreeInstaller inst(Inst());
    printf("|rc=%d", inst.Config("medserver.cfg"));
  });
  EXPECT_EQ(r.out, "|rc=0") << "a warning for what could be carried over";
  EXPECT_EQ(ReadFile(cfg), "Port=554\nName=Test\n");
  char value[64] = "";
  EXPECT_EQ(getxattr(cfg.c_str(), "user.orvex-note", value, sizeof value), 20);
  EXPECT_STREQ(value, "by the administrator");
  EXPECT_EQ(orvex_test::RunProgram({"getfacl", "-c", cfg}).out, before);
}

// An attribute that the writing user may not set (a "security." one, for
// an ordinary user) is skipped and named in a warning; the others are
// carried over and the file is written.
TEST_F(TreeTest, ConfigFileSkipsWithAWarningTheAttributesItCannotSet) {
  if (!orvex_test::CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  const uid_t nobody = orvex_test::NobodyUid();
  const std::string cfg = Inst("medserver.cfg");
  WriteFile(cfg, "old\n", 0644);
  if (setxattr(cfg.c_str(), "security.orvex-test", "root's", 6, 0) != 0 ||
      setxattr(cfg.c_str(), "user.orvex-note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no such attributes here: " << strerror(errno);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(Inst().c_str(), nobody, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chown(cfg.c_str(), nobody, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chmod(dir_.Sub("elsewhere").c_str(), 0777), 0);
  auto r = RunInChild([&]() {
    orvex_test::BecomeUser(nobody);
    TreeInstaller inst(Inst());
    printf("|rc=%d", inst.Config("medserver.cfg"));
  });
  // The console writes its messages, warnings too, to standard output.
  EXPECT_EQ(r.out, "Warning: the extended attribute security.orvex-test (" +
                       std::string(strerror(EPERM)) +
                       ") of medserver.cfg was not carried over to the new file\n|rc=0")
      << r.err;
  EXPECT_EQ(ReadFile(cfg), "Port=554\nName=Test\n");
  char value[16] = "";
  EXPECT_EQ(getxattr(cfg.c_str(), "user.orvex-note", value, sizeof value), 4);
  EXPECT_LT(getxattr(cfg.c_str(), "security.orvex-test", value, sizeof value), 0);
}

// Overrides with the framework's own signatures, reached through the base
// class as a concrete installer's run reaches them; each calls on to the
// framework's operation, whose result LastTreeResult() then gives.
class VoidOverridesInstaller : public TreeInstaller {
 public:
  using TreeInstaller::TreeInstaller;
  void BackupOldFiles() override {
    printf("<backup>");
    ServerInstaller::BackupOldFiles();
  }
  void CreateConfigFile(const char* szFile) override {
    printf("<config %s>", szFile);
    ServerInstaller::CreateConfigFile(szFile);
  }
  void UpdatePasswordDatabases() override {
    printf("<passwords>");
    ServerInstaller::UpdatePasswordDatabases();
  }
};

TEST_F(TreeTest, VoidOverridesAreCalledAndTheLastResultIsKept) {
  MakeDirs(Inst("Bin"));
  MakeDirs(Inst("adm_b_db"));
  auto r = RunInChild([&]() {
    VoidOverridesInstaller inst(Inst());
    inst.m_bSilent = 1;
    ServerInstaller& base = inst;
    printf("start=%d\n", base.LastTreeResult());
    base.BackupOldFiles();
    printf("=%d\n", base.LastTreeResult());
    base.CreateConfigFile("nodir/x.cfg");
    printf("=%d\n", base.LastTreeResult());
    base.CreateConfigFile("medserver.cfg");
    printf("=%d\n", base.LastTreeResult());
    base.UpdatePasswordDatabases();  // no administrator yet
    printf("=%d\n", base.LastTreeResult());
    inst.m_szAdminUserID = NewText("admin");
    inst.m_szAdminPassword = NewText("pw");
    base.UpdatePasswordDatabases();
    printf("=%d\n", base.LastTreeResult());
  });
  EXPECT_EQ(r.out,
            "start=0\n"
            "<backup>=0\n"
            "<config nodir/x.cfg>Error creating nodir/x.cfg (No such file or directory)\n=-1\n"
            "<config medserver.cfg>=0\n"
            "<passwords>Error creating the administrator password file (no administrator user "
            "name set)\n=-1\n"
            "<passwords>=0\n");
  EXPECT_TRUE(PathExists(Inst("Bin.old")));
  EXPECT_EQ(ReadFile(Inst("medserver.cfg")), "Port=554\nName=Test\n");
  EXPECT_TRUE(PathExists(Inst("adm_b_db/users/admin")));
}

// Sets or clears the immutable attribute of path; false where the system
// refuses it (no root, or a file system without it).
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// An entry that is there but cannot be moved aside makes BackupOldFiles
// fail and say which, so that the installer does not overwrite what it
// claims to have kept; the other entries are still backed up.
TEST_F(TreeTest, BackupOldFilesReportsEveryEntryThatStays) {
  MakeDirs(Inst("Bin"));
  WriteFile(Inst("medserver.cfg"), "the old configuration\n");
  WriteFile(Inst("medserver.cfg.old"), "an older one\n");
  if (!SetImmutable(Inst("medserver.cfg.old"), true)) {
    GTEST_SKIP() << "the immutable attribute cannot be set here";
  }
  static const struct {
    int silent;
    const char* out;
  } cases[] = {
      {0, "Error moving medserver.cfg aside to medserver.cfg.old (Operation not permitted)\n"},
      {1, ""},
  };
  for (const auto& c : cases) {
    MakeDirs(Inst("Bin"));
    auto r = RunInChild([&]() {
      TreeInstaller inst(Inst());
      inst.m_bSilent = c.silent;
      printf("|rc=%d", inst.Backup());
    });
    EXPECT_EQ(r.out, std::string(c.out) + "|rc=-1") << "silent " << c.silent;
    EXPECT_EQ(ReadFile(Inst("medserver.cfg")), "the old configuration\n");
    EXPECT_TRUE(PathExists(Inst("Bin.old")));
    EXPECT_FALSE(PathExists(Inst("Bin")));
  }
  SetImmutable(Inst("medserver.cfg.old"), false);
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
      printf("|rc=%d", inst.Passwords());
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
      {true, "../admin", "pw",
       "Error creating the administrator password file (the user name \"../admin\" cannot "
       "name a file)\n"},
      {true, "", "pw",
       "Error creating the administrator password file (the user name \"\" cannot name a "
       "file)\n"},
  };
  for (const auto& c : cases) {
    orvex_test::RemoveTree(Inst("adm_b_db"));
    if (c.db) MakeDirs(Inst("adm_b_db"));
    auto r = RunInChild([&]() {
      TreeInstaller inst(Inst());
      inst.m_bSilent = 1;
      inst.m_szAdminUserID = NewText(c.user);
      inst.m_szAdminPassword = NewText(c.password);
      printf("|rc=%d", inst.Passwords());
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
  inst.GenerateRandomPasswords();
  EXPECT_EQ(inst.m_szAdminPassword, admin);  // an empty text counts as set
  EXPECT_EQ(inst.m_szEncoderPassword, encoder);
  ASSERT_NE(inst.m_szMonitorPassword, nullptr);
  EXPECT_EQ(strlen(inst.m_szMonitorPassword), 6u);

  // All three set: nothing changed.
  char* monitor = inst.m_szMonitorPassword;
  inst.GenerateRandomPasswords();
  EXPECT_EQ(inst.m_szAdminPassword, admin);
  EXPECT_EQ(inst.m_szEncoderPassword, encoder);
  EXPECT_EQ(inst.m_szMonitorPassword, monitor);

  // All null: three passwords of their own.
  TreeInstaller fresh("/nonexistent");
  fresh.GenerateRandomPasswords();
  std::set<std::string> got;
  for (char* pw : {fresh.m_szAdminPassword, fresh.m_szEncoderPassword, fresh.m_szMonitorPassword}) {
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(strlen(pw), 6u);
    got.insert(pw);
  }
  EXPECT_EQ(got.size(), 3u);
}

// The passwords do not follow from random()'s seed, which anything else drawn
// from it gives away: the same seed twice gives other passwords, and drawing
// them leaves random()'s sequence where it was.
TEST(GenerateRandomPasswordsTest, PasswordsDoNotFollowFromTheSeedOfRandom) {
  std::string runs[2];
  for (std::string& run : runs) {
    srandom(20240611);
    TreeInstaller inst("/nonexistent");
    inst.GenerateRandomPasswords();
    run = std::string(inst.m_szAdminPassword) + inst.m_szEncoderPassword + inst.m_szMonitorPassword;
    long next = random();
    srandom(20240611);
    EXPECT_EQ(next, random());
  }
  EXPECT_NE(runs[0], runs[1]);
}

}  // namespace
