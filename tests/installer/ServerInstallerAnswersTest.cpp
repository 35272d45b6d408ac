// The answers an interactive run notes, written by SaveAnswers as an
// installer config file and read back by the framework's own reader. Each
// case runs in a child, whose output is what the console showed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/installer/TestInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace orvex_test {
namespace {

// An installer that answers its own key "ExtraPort" through the hook.
class HookInstaller : public TestInstaller {
 public:
  HookInstaller() : TestInstaller(5) {}
  void SaveOwnAnswers() override { NoteAnswer("ExtraPort", "4242"); }
};

int Mode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class AnswersTest : public ::testing::Test {
 protected:
  // Parses "setup --save-answers <file>", notes the answers and saves; the
  // child exits with SaveAnswers' result (0, or 1 for -1).
  template <class T = TestInstaller>
  ChildResult Save(const std::vector<std::pair<std::string, std::string>>& answers) {
    RunOptions opts;
    opts.merge_stderr = true;
    return RunInChild(
        [&] {
          T inst;
          inst.Init();
          inst.SetDefaults();
          std::string file = file_;
          const char* argv[] = {"setup", "--save-answers", file.c_str()};
          inst.ParseCmdLine(3, argv);
          for (const auto& a : answers) inst.NoteAnswer(a.first.c_str(), a.second.c_str());
          int nResult = inst.SaveAnswers();
          fflush(stdout);
          _exit(nResult == 0 ? 0 : 1);
        },
        opts);
  }

  TempDir tmp_{"answers"};
  std::string file_ = tmp_.Sub("saved.cfg");
};

TEST_F(AnswersTest, NotedAnswersReadBackThroughTheConfigReader) {
  // A value with blanks, '=' and '#' inside; a key noted twice keeps its
  // first place and its last value, whatever the case it was given in.
  ChildResult r = Save<HookInstaller>({{"AdminUserID", "boss"},
                                       {"AdminRealm", "Media = # realm"},
                                       {"HTTPPort", "8080"},
                                       {"adminuserid", "chief"}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The answers were saved in " + file_), std::string::npos) << r.out;
  EXPECT_EQ(Mode(file_), 0600);
  std::string text = ReadFile(file_);
  ASSERT_EQ(text.substr(0, 1), "#");
  EXPECT_EQ(text.substr(text.find('\n') + 1),
            "AdminUserID=chief\nAdminRealm=Media = # realm\nHTTPPort=8080\nExtraPort=4242\n");

  TestInstaller back;
  back.Init();
  back.SetDefaults();
  ASSERT_EQ(back.ReadInstallerDefaults(file_.c_str()), 0);
  EXPECT_EQ(Text(back.m_szAdminUserID), "chief");
  EXPECT_EQ(Text(back.m_szAdminRealm), "Media = # realm");
  EXPECT_EQ(back.m_pPorts[ServerInstaller::kHttpPort].nPort, 8080);
}

TEST_F(AnswersTest, AValueTheReaderWouldChangeIsRefusedAndNothingIsWritten) {
  static const struct {
    const char* value;
    const char* why;
  } cases[] = {
      {" lead", "begins with a blank"},
      {"=x", "begins with a blank, a tab or '='"},
      {"trail ", "ends with white space"},
      {"two\nlines", "holds a line break"},
      {"", "is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ChildResult r = Save({{"AdminUserID", "boss"}, {"AdminPassword", c.value}});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the answer for AdminPassword cannot be saved"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.why), std::string::npos) << r.out;
    if (c.value[0] != '\0') {
      EXPECT_EQ(r.out.find(c.value), std::string::npos) << "the value was shown:\n" << r.out;
    }
    EXPECT_FALSE(PathExists(file_));
  }
}

TEST_F(AnswersTest, AnExistingFileIsKept) {
  WriteFile(file_, "mine\n", 0644);
  ChildResult r = Save({{"AdminUserID", "boss"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR: cannot create the answer file " + file_ + " (File exists)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(ReadFile(file_), "mine\n");
  EXPECT_EQ(Mode(file_), 0644);
}

TEST(AnswersKeyTest, PortKeysAreTheConfigFilesKeys) {
  TestInstaller framework(5);
  framework.Init();
  const char* const expected[] = {"MonitorPort", "RTSPPort", "HTTPPort", "AdminPort"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Text(framework.PortAnswerKey(i)), expected[i]);
  EXPECT_EQ(framework.PortAnswerKey(4), nullptr) << "an installer's own entry";
  EXPECT_EQ(framework.PortAnswerKey(5), nullptr);
  EXPECT_EQ(framework.PortAnswerKey(-1), nullptr);

  TestInstaller declared;
  ASSERT_EQ(declared.DeclareService("Store", 7400, "StorePort"), 0);
  declared.Init();
  EXPECT_EQ(Text(declared.PortAnswerKey(0)), "StorePort");
  EXPECT_EQ(declared.PortAnswerKey(1), nullptr);
}

// The settings a staged install records: every one but the install
// directory and the passwords, under the keys "-cfg" reads them by, so
// that a file of them gives a fresh installer the same settings.
TEST(ChosenSettingsTest, EverySettingButThePasswordsUnderItsConfigKey) {
  TempDir tmp("chosen");
  const struct {
    const char* name;
    bool declared;
  } cases[] = {{"Orvex's table and entries of its own", false}, {"declared services", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = [&](TestInstaller& inst) {
      if (c.declared) {
        ASSERT_EQ(inst.DeclareService("Store", 7400, "StorePort"), 0);
        ASSERT_EQ(inst.DeclareService("Peer", 7401, "PeerPort"), 0);
      }
      inst.Init();
      inst.SetDefaults();
      if (!c.declared) inst.m_pPorts[4].szName = "Extra";  // entry 5 stays unnamed
    };
    TestInstaller inst;
    make(inst);
    inst.m_szAdminUserID = const_cast<char*>("admin");
    inst.m_szEncoderUserID = const_cast<char*>("");  // empty: not recorded
    inst.m_szAdminPassword = const_cast<char*>("secret one");
    inst.m_szMonitorPassword = const_cast<char*>("secret two");
    inst.m_szLoggingStyle = "3";
    inst.m_bBackupOldFiles = 0;
    inst.m_bDebug = 7;
    for (int i = 0; i < inst.m_nPorts; ++i) inst.SetInstPort(i, 9000 + i);

    std::vector<std::pair<std::string, std::string>> expected = {
        {"AdminUserID", "admin"},
        {"AdminRealm", Text(inst.m_szAdminRealm)},
        {"EncoderRealm", Text(inst.m_szEncoderRealm)},
        {"ContentRealm", Text(inst.m_szContentRealm)}};
    const std::vector<std::string> ports =
        c.declared ? std::vector<std::string>{"StorePort", "PeerPort"}
                   : std::vector<std::string>{"MonitorPort", "RTSPPort", "HTTPPort", "AdminPort",
                                              "ExtraPort"};
    for (size_t i = 0; i < ports.size(); ++i)
      expected.emplace_back(ports[i], std::to_string(9000 + i));
    for (const auto& kv :
         std::vector<std::pair<std::string, std::string>>{{"LoggingStyle", "3"},
                                                          {"BackupOldFiles", "0"},
                                                          {"SilentInstall", "0"},
                                                          {"NonInteractiveInstall", "0"},
                                                          {"DebugInstall", "7"}})
      expected.push_back(kv);
    const auto chosen = inst.ChosenSettings();
    EXPECT_EQ(chosen, expected);

    // Read back as an installer config file, the framework's settings come
    // out the same; "ExtraPort" is the installer's own key to read.
    std::string text;
    for (const auto& kv : chosen) text += kv.first + "=" + kv.second + "\n";
    WriteFile(tmp.Sub("chosen.cfg"), text);
    TestInstaller fresh;
    make(fresh);
    if (!c.declared) fresh.SetInstPort(4, 9004);
    ASSERT_EQ(fresh.ReadInstallerDefaults(tmp.Sub("chosen.cfg").c_str()), 0);
    fresh.m_szEncoderUserID = const_cast<char*>("");
    EXPECT_EQ(fresh.ChosenSettings(), chosen);
    EXPECT_EQ(fresh.m_szAdminPassword, nullptr) << "no password was recorded";
  }
}

}  // namespace
}  // namespace orvex_test
