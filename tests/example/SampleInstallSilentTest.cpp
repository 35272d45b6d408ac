// End-to-end: non-interactive installs from the sample packages, checked
// with the installed server and a real HTTP Digest client.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/example/SampleInstallSupport.h"

namespace orvex_test {
namespace {

// Installs each sample package without a dialogue and checks the exit status, the messages and the
// files, and in several tests logs in to the installed server. Every test has its own temporary
// directory, which is also the directory the package starts in, and one set of ports for all its
// installs. InstallSilently() writes the answer file anew and then runs the package, so a second
// call into the same directory is a reinstall. Tests of refusals take a snapshot of the tree first
// and compare it afterwards; since "answers.cfg" may lie inside that tree, it must have the same
// content both times.
class SampleInstallSilentTest : public ::testing::TestWithParam<SamplePackage> {
 protected:
  SampleInstallSilentTest() : dir_("sample-silent"), ports_(FreeSamplePorts()) {}

  // A silent install into inst with the ports in "answers.cfg" plus extra.
  ChildResult InstallSilently(const std::string& inst, const std::vector<std::string>& more = {},
                              const std::string& extra_cfg = "") {
    // Written afresh on each call, so no setting carries over from an earlier one. The extra lines
    // come after the ports: where a key such as AdminPort appears twice, the tests count on the
    // later line.
    WriteFile(dir_.Sub("answers.cfg"), PortLines(ports_) + extra_cfg);
    // The relative name "answers.cfg" is found because the package starts in dir_.
    std::vector<std::string> args = {"-s", "4838", "-d", inst, "-cfg", "answers.cfg"};
    args.insert(args.end(), more.begin(), more.end());
    return RunPackage(GetParam(), dir_.path(), args);
  }

  TempDir dir_;
  SamplePorts ports_;
};

TEST_P(SampleInstallSilentTest, InstallsQuietlyAndTheServerChecksTheGeneratedPasswords) {
  const std::string inst = dir_.Sub("server");
  ChildResult r = InstallSilently(inst);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "") << "a silent install says nothing";

  EXPECT_FALSE(PathExists(dir_.Sub("ovsetup"))) << "work directory left behind";
  EXPECT_FALSE(PathExists(inst + "/Bin/setup")) << "copied second stage left behind";
  EXPECT_TRUE(PathExists(inst + "/Bin/medserver"));
  for (const char* sub : {"adm_b_db/guids", "adm_b_db/logs", "adm_b_db/redirect", "Lib", "Plugins",
                          "license.txt", "default.cfg"}) {
    EXPECT_TRUE(PathExists(inst + "/" + sub)) << sub;
  }

  const std::string gen = inst + "/generated-passwords.txt";
  // The file holds passwords in plain text, so nobody but its owner may read it.
  EXPECT_EQ(FileMode(gen), 0600);
  auto pw = ReadKeyValues(gen);
  // Must hold before the lookups by name below, which would otherwise go on with empty passwords
  // and fail in a less telling way.
  ASSERT_EQ(pw.size(), 3u) << ReadFile(gen);
  for (const auto& kv : pw) EXPECT_TRUE(std::regex_match(kv.second, std::regex("[a-km-z2-9]{6}")));

  // The server's config names the ports and users and holds no password;
  // the stores hold digests, not the passwords.
  auto cfg = ReadKeyValues(inst + "/medserver.cfg");
  // A key missing from the file gives an empty string here, which fails the comparison like a
  // wrong value.
  EXPECT_EQ(cfg["InstallPath"], inst);
  EXPECT_EQ(cfg["AdminPort"], std::to_string(ports_.admin));
  EXPECT_EQ(cfg["MMSPort"], std::to_string(ports_.mms));
  EXPECT_EQ(cfg["AdminUserID"], "admin");
  const std::string cfg_text = ReadFile(inst + "/medserver.cfg");
  const char* stores[] = {"adm_b_db/users/admin", "enc_b_db/users/encoder",
                          "mon_b_db/users/monitor"};
  for (const char* store : stores) {
    // 32 hex digits are 16 bytes, the size of an MD5 digest. regex_match takes the whole file, so
    // a second line or a missing newline fails too.
    EXPECT_TRUE(std::regex_match(ReadFile(inst + "/" + store), std::regex("[0-9a-f]{32};\\*;1\n")))
        << store << ": " << ReadFile(inst + "/" + store);
  }
  for (const auto& kv : pw) {
    EXPECT_EQ(cfg_text.find(kv.second), std::string::npos) << kv.first << " in medserver.cfg";
  }

  InstalledServer server(inst);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(DigestGet(ports_.admin, "admin", pw["AdminPassword"]), "200");
  // One character too many must be refused; without this, a server that lets everybody in would
  // pass the checks for "200".
  EXPECT_EQ(DigestGet(ports_.admin, "admin", pw["AdminPassword"] + "x"), "401");
  EXPECT_EQ(DigestGet(ports_.admin, "encoder", pw["EncoderPassword"], "/encoder"), "200");
  EXPECT_EQ(DigestGet(ports_.admin, "monitor", pw["MonitorPassword"], "/monitor"), "200");
  // A valid password of another user, which shows that the three accounts do not share one.
  EXPECT_EQ(DigestGet(ports_.admin, "monitor", pw["AdminPassword"], "/monitor"), "401");
}

TEST_P(SampleInstallSilentTest, ProgressOnlyShowsProgressAndWhereThePasswordsAreNotThemselves) {
  const std::string inst = dir_.Sub("progress");
  // InstallSilently() always passes "-s", so this test writes the answer file and runs the package
  // itself to use "-p".
  WriteFile(dir_.Sub("answers.cfg"), PortLines(ports_));
  ChildResult r =
      RunPackage(GetParam(), dir_.path(), {"-p", "4838", "-d", inst, "-cfg", "answers.cfg"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Copying files to " + inst), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(inst + "/generated-passwords.txt"), std::string::npos) << r.out;
  auto pw = ReadKeyValues(inst + "/generated-passwords.txt");
  ASSERT_EQ(pw.size(), 3u);
  // The output may say where the passwords are, but none of the three values may appear in it.
  for (const auto& kv : pw) EXPECT_EQ(r.out.find(kv.second), std::string::npos) << kv.first;
  EXPECT_FALSE(PathExists(dir_.Sub("ovsetup")));
}

TEST_P(SampleInstallSilentTest, ReinstallKeepsOldFilesUnlessNoBackup) {
  static const struct { bool no_backup; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_backup ? "-nb" : "with backups");
    // A directory for each round: backups from the first would otherwise still be there when "-nb"
    // is checked.
    const std::string inst = dir_.Sub(c.no_backup ? "nb" : "backup");
    ChildResult first = InstallSilently(inst);
    ASSERT_EQ(first.status, 0) << first.out;
    // Read before the second install, which puts newly generated passwords in a file of this name.
    const std::string first_pw = ReadFile(inst + "/generated-passwords.txt");
    std::vector<std::string> more;
    if (c.no_backup) more.push_back("-nb");
    ChildResult second = InstallSilently(inst, more);
    ASSERT_EQ(second.status, 0) << second.out;
    for (const char* name : {"Bin.old", "Lib.old", "Plugins.old", "medserver.cfg.old",
                             "default.cfg.old", "generated-passwords.txt.old"}) {
      // One list serves both rounds: each name must exist after a reinstall with backups and must
      // be absent after one with "-nb".
      EXPECT_EQ(PathExists(inst + "/" + name), !c.no_backup) << name;
    }
    if (!c.no_backup) {
      EXPECT_EQ(ReadFile(inst + "/generated-passwords.txt.old"), first_pw);
      EXPECT_TRUE(PathExists(inst + "/Bin.old/medserver"));
    }
    EXPECT_TRUE(PathExists(inst + "/Bin/medserver"));
    EXPECT_EQ(FileMode(inst + "/generated-passwords.txt"), 0600);
    EXPECT_FALSE(PathExists(inst + "/Bin/setup"));
  }
}

TEST_P(SampleInstallSilentTest, AnswerFileSetsDirectoryPortsAndPasswords) {
  const std::string inst = dir_.Sub("from answers");  // a blank in the path, too
  // The directory comes from DefInstallPath alone, as the command line below has no "-d". All
  // three passwords are given, so the installer has none to generate.
  WriteFile(dir_.Sub("answers.cfg"), PortLines(ports_) + "DefInstallPath=" + inst +
                                         "\nAdminUserID=boss\nAdminPassword=Tr1cky pass\n"
                                         "EncoderUserID=enc\nEncoderPassword=enc-pw\n"
                                         "MonitorPassword=mon-pw\n");
  // A passwords file left by an earlier install is out of date afterwards.
  MakeDirs(inst);
  WriteFile(inst + "/generated-passwords.txt", "AdminPassword=stale\n", 0600);
  ChildResult r =
      RunPackage(GetParam(), dir_.path(), {"-s", "4838", "-cfg", dir_.Sub("answers.cfg")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(PathExists(inst + "/generated-passwords.txt")) << "nothing was generated";
  // The outdated file is kept as a backup and not deleted, as with any other file that a reinstall
  // replaces.
  EXPECT_EQ(ReadFile(inst + "/generated-passwords.txt.old"), "AdminPassword=stale\n");
  auto cfg = ReadKeyValues(inst + "/medserver.cfg");
  EXPECT_EQ(cfg["InstallPath"], inst);
  EXPECT_EQ(cfg["MonitorPort"], std::to_string(ports_.monitor));
  EXPECT_EQ(cfg["RTSPPort"], std::to_string(ports_.rtsp));
  EXPECT_EQ(cfg["HTTPPort"], std::to_string(ports_.http));
  EXPECT_EQ(cfg["MMSPort"], std::to_string(ports_.mms));
  EXPECT_EQ(cfg["AdminUserID"], "boss");
  EXPECT_EQ(cfg["EncoderUserID"], "enc");

  InstalledServer server(inst);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(DigestGet(ports_.admin, "boss", "Tr1cky pass"), "200");
  // The right password under the default name: the administrator was renamed, and no "admin"
  // account was left beside "boss".
  EXPECT_EQ(DigestGet(ports_.admin, "admin", "Tr1cky pass"), "401");
  EXPECT_EQ(DigestGet(ports_.admin, "enc", "enc-pw", "/encoder"), "200");
  EXPECT_EQ(DigestGet(ports_.admin, "monitor", "mon-pw", "/monitor"), "200");
}

TEST_P(SampleInstallSilentTest, RefusedSettingsEndNonZeroAndChangeNothing) {
  // Must outlive the loop below, or the port of the first case would be free again and the install
  // would go through.
  PortListener busy;
  const std::string file = dir_.Sub("plain-file");
  WriteFile(file, "x");
  // The settings in cfg override the free ports and are the one thing wrong in each case that uses
  // them. "abc" is expected to be reported as port 0, and the duplicate gives HTTP the port that
  // RTSP already has. In "Enc\x01Realm" the escape ends before the "R", which is not a hex digit.
  const struct {
    const char* name;
    std::string cfg;  // appended to the free ports
    std::string dir;  // "" = the existing earlier install
    const char* message;
  } cases[] = {
      {"admin port in use", "AdminPort=" + std::to_string(busy.port()) + "\n", "", "Admin port"},
      {"port not a number", "MMSPort=abc\n", "", "MMS port 0"},
      {"duplicate port", "HTTPPort=" + std::to_string(ports_.rtsp) + "\n", "", "RTSP service"},
      {"directory under a file", "", file + "/inst", "not a directory"},
      // Values that would fail only after the copy, or install a server
      // that no client can log in to.
      {"administrator name too long", "AdminUserID=" + std::string(300, 'a') + "\n", "",
       "longer than 128 characters"},
      {"encoder name with a quote", "EncoderUserID=en\"c\n", "", "encoder user name"},
      {"realm with a quote", "AdminRealm=Adm\"in\n", "", "realm AdminRealm"},
      {"realm with a control character", "EncoderRealm=Enc\x01Realm\n", "", "control character"},
  };
  // Most cases aim at this working installation, so a refusal that came too late would show up as
  // a change to it.
  const std::string earlier = dir_.Sub("earlier");
  ChildResult first = InstallSilently(earlier);
  ASSERT_EQ(first.status, 0) << first.out;
  // Covers the whole start directory, not just the installation, so stray files beside it are
  // noticed as well. At this point "answers.cfg" holds the ports and nothing else.
  const std::string before = TreeSnapshot(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = InstallSilently(c.dir.empty() ? earlier : c.dir, {}, c.cfg);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(PathExists(dir_.Sub("ovsetup")));
    // The case has put its own settings in the answer file, which is part of the snapshot. Writing
    // the plain ports back leaves only the installer's changes to be found.
    WriteFile(dir_.Sub("answers.cfg"), PortLines(ports_));
    EXPECT_EQ(TreeSnapshot(dir_.path()), before);
  }

  // An answer file that cannot be read.
  ChildResult r =
      RunPackage(GetParam(), dir_.path(), {"-s", "4838", "-d", earlier, "-cfg", "missing.cfg"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("missing.cfg"), std::string::npos) << r.out;
  EXPECT_FALSE(PathExists(dir_.Sub("ovsetup")));
  EXPECT_EQ(TreeSnapshot(dir_.path()), before);
}

TEST_P(SampleInstallSilentTest, CommandLinesThatCannotInstallAreRefusedBeforeAnyChange) {
  const std::string inst = dir_.Sub("inst");
  const std::string kInst = "{inst}";  // stands for inst
  const std::vector<std::string> answers = {"-cfg", "answers.cfg"};
  // The status is compared exactly: 1 for a command line that is refused, 255 for an answer file
  // that cannot be read. The two cases without with_answers bring a "-cfg" of their own, which a
  // second one would blur.
  const struct {
    const char* name;
    std::vector<std::string> args;  // behind "-cfg answers.cfg" when with_answers
    bool with_answers;
    int status;
    const char* message;
  } cases[] = {
      {"-d without its value",
       {"-s", "4838", "-d"},
       true,
       1,
       "-d has no value; nothing was installed"},
      {"-d before another option",
       {"-s", "4838", "-d", "-nb"},
       true,
       1,
       "-d has no value; nothing was installed"},
      // The sample's own check of the directory comes first here.
      {"empty -d", {"-s", "4838", "-d", ""}, true, 1, "no install directory was given"},
      {"another packager's option",
       {"-s", "4838", "--target", kInst},
       true,
       1,
       "unknown command-line option --target; nothing was installed"},
      {"mistyped option",
       {"-p", "4838", "-d", kInst, "--prot", "17999"},
       true,
       1,
       "unknown command-line option --prot; nothing was installed"},
      {"directory as entry 1",
       {kInst, "-s", "4838"},
       true,
       1,
       "is neither an option nor an acceptance value; nothing was installed"},
      {"-cfg without its value",
       {"-s", "4838", "-d", kInst, "-cfg"},
       false,
       1,
       "-cfg has no value; nothing was installed"},
      {"unreadable -cfg",
       {"-s", "4838", "-d", kInst, "-cfg", "missing.cfg"},
       false,
       255,
       "ERROR: Unable to read installer config file missing.cfg (No such file or directory)"},
  };
  WriteFile(dir_.Sub("answers.cfg"), PortLines(ports_));
  // Taken after the answer file is written and before the first run. No case may install anything,
  // so the one snapshot serves them all.
  const std::string before = TreeSnapshot(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer file goes in front so that the fault under test keeps its place. {"-s", "4838",
    // "-d"} becomes {"-cfg", "answers.cfg", "-s", "4838", "-d"}, with "-d" still last and without
    // a value. When the directory is the first entry it stays first, and the answer file follows
    // it. Each case needs at least one argument, because args[0] is read.
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == kInst ? inst : a);
    // The answer file first, so that the ports are free ones.
    if (c.with_answers)
      args.insert(args.begin() + (args[0] == inst ? 1 : 0), answers.begin(), answers.end());
    ChildResult r = RunPackage(GetParam(), dir_.path(), args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(PathExists(inst)) << r.out;
    EXPECT_EQ(TreeSnapshot(dir_.path()), before) << "the start directory changed:\n" << r.out;
  }
}

TEST_P(SampleInstallSilentTest, AFailedInstallStepEndsNonZeroAndStillCleansUp) {
  // A file where the installer stages its files: staging fails even for
  // root.
  const std::string inst = dir_.Sub("blocked");
  MakeDirs(inst);
  // The installer needs a directory of this name, and a regular file cannot be used as one
  // whatever the user's rights are.
  WriteFile(inst + "/.orvex-setup", "in the way");
  ChildResult r = InstallSilently(inst, {"-nb"});
  EXPECT_NE(r.status, 0) << r.out;
  // The message must name what is in the way, so that the user can remove it.
  EXPECT_NE(r.out.find(".orvex-setup"), std::string::npos) << r.out;
  EXPECT_FALSE(PathExists(dir_.Sub("ovsetup"))) << "work directory left behind";
  EXPECT_FALSE(PathExists(inst + "/Bin/setup")) << "copied second stage left behind";
  EXPECT_FALSE(PathExists(inst + "/generated-passwords.txt"));
}

// The password databases hold more than the installer writes: a reinstall
// replaces the entries it writes and keeps the rest.
TEST_P(SampleInstallSilentTest, ReinstallKeepsWhatThePasswordDatabasesHoldBesideItsEntries) {
  const std::string inst = dir_.Sub("databases");
  ASSERT_EQ(InstallSilently(inst).status, 0);
  // No password is given in the answer file, so each install generates one. A reinstall must
  // therefore leave a different digest in this entry.
  const std::string first_admin = ReadFile(inst + "/adm_b_db/users/admin");
  // An account that the installer does not write, in the same form as its own entries, next to the
  // "admin" entry that will be replaced.
  WriteFile(inst + "/adm_b_db/users/operator", "0123456789abcdef0123456789abcdef;*;1\n", 0600);
  WriteFile(inst + "/adm_b_db/logs/access.log", "earlier log\n");
  ChildResult r = InstallSilently(inst);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(inst + "/adm_b_db/users/operator"), "0123456789abcdef0123456789abcdef;*;1\n");
  EXPECT_EQ(ReadFile(inst + "/adm_b_db/logs/access.log"), "earlier log\n");
  EXPECT_NE(ReadFile(inst + "/adm_b_db/users/admin"), first_admin) << "a new password, a new entry";
  // Files in "users" are named after their users, so a backup here would stand among the accounts.
  EXPECT_FALSE(PathExists(inst + "/adm_b_db/users/admin.old"));
}

// What an earlier run left in the install directory is acted on only when
// this user made it as the installer does: a stage that others could write
// to, or a journal naming a path outside the install directory, is refused.
TEST_P(SampleInstallSilentTest, AStageThatIsNotTheInstallersOwnIsRefused) {
  const std::string inst = dir_.Sub("foreign");
  ASSERT_EQ(InstallSilently(inst).status, 0);
  // Lies next to the install directory, just where "../victim" in the second journal leads.
  const std::string victim = dir_.Sub("victim");
  WriteFile(victim, "keep me");
  // Each case has a single fault: the first has a harmless journal in a stage open to everybody,
  // the second a private stage whose journal leads outside.
  const struct {
    const char* name;
    int mode;
    std::string journal;
  } cases[] = {
      {"writable by others", 0777, "orvex-setup journal 1\n"},
      {"journal leaves the directory", 0700, "orvex-setup journal 1\no-- ../victim\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stage = inst + "/.orvex-setup";
    // A refused run leaves the stage as it was, so the one from the previous case has to go first.
    RemoveTree(stage);
    MakeDirs(stage + "/old");
    // Set explicitly because the umask may have taken bits away when the directory was made; 0777
    // must really be 0777.
    ASSERT_EQ(chmod(stage.c_str(), c.mode), 0);
    WriteFile(stage + "/journal", c.journal);
    WriteFile(stage + "/old/0", "put in its place");  // what an undo would move
    const std::string before = TreeSnapshot(inst);
    ChildResult r = InstallSilently(inst);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: an earlier run of the installer left " + stage), std::string::npos)
        << r.out;
    EXPECT_EQ(TreeSnapshot(inst), before);
    // The file is outside inst, so the snapshot above says nothing about it.
    EXPECT_EQ(ReadFile(victim), "keep me");
  }
}

// A reinstall over a running server is refused before anything changes,
// with the port named, also when the new installation would use other ports;
// right after the server has stopped it goes through.
TEST_P(SampleInstallSilentTest, ReinstallOverARunningServerIsRefusedAndWorksOnceItStopped) {
  const std::string inst = dir_.Sub("upgrade");
  ChildResult first = InstallSilently(inst);
  ASSERT_EQ(first.status, 0) << first.out;
  const std::string admin = std::to_string(ports_.admin);
  const SamplePorts other = FreeSamplePorts();
  // With other ports the new settings clash with nothing, so the installer has to take the old
  // Admin port from the existing installation to notice the server. That is why the second message
  // names the directory too.
  const struct {
    const char* name;
    std::string cfg;
    std::string message;
  } cases[] = {
      {"same ports", "",
       "the Admin port " + admin +
           " cannot be used: a server (perhaps the "
           "installed one) is using it and must be stopped first"},
      {"other ports", PortLines(other),
       "port " + admin + ", the Admin port of the installation in " + inst +
           ", is in use: a server (perhaps the installed one) is using it and must be stopped "
           "first"},
  };
  {
    // Lives until the end of this block: it runs during both refused installs and is gone before
    // the reinstall that must succeed.
    InstalledServer server(inst);
    ASSERT_TRUE(server.ok());
    auto pw = ReadKeyValues(inst + "/generated-passwords.txt");
    ASSERT_EQ(DigestGet(ports_.admin, "admin", pw["AdminPassword"]), "200");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string before = TreeSnapshot(inst);
      ChildResult r = InstallSilently(inst, {}, c.cfg);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.out.find("ERROR: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      EXPECT_EQ(TreeSnapshot(inst), before);
      EXPECT_FALSE(PathExists(dir_.Sub("ovsetup")));
    }
    // The same password still works, so the refused runs neither stopped the server nor changed
    // its accounts.
    EXPECT_EQ(DigestGet(ports_.admin, "admin", pw["AdminPassword"]), "200");
  }
  // Uses the ports the server has just given up. Connections closed a moment ago may linger in
  // TIME_WAIT, and the check must not take them for a running server.
  ChildResult again = InstallSilently(inst);
  ASSERT_EQ(again.status, 0) << again.out;
  // Read again, because the reinstall has generated new passwords and those read inside the block
  // are out of date.
  auto pw = ReadKeyValues(inst + "/generated-passwords.txt");
  InstalledServer server(inst);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(DigestGet(ports_.admin, "admin", pw["AdminPassword"]), "200");
  EXPECT_TRUE(PathExists(inst + "/Bin.old/medserver"));
}

INSTANTIATE_TEST_SUITE_P(Packages, SampleInstallSilentTest, ::testing::ValuesIn(SamplePackages()),
                         PackageName);
// Lets the suite pass with nothing run where no sample package is available.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SampleInstallSilentTest);

}  // namespace
}  // namespace orvex_test
