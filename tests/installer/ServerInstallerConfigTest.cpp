// The installer config file reader, from real files in a temporary directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/installer/TestInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace orvex_test {
namespace {

// Every setting the framework's keys reach, as text, in one line.
std::string Settings(const TestInstaller& inst) {
  char buf[8192];
  snprintf(buf, sizeof buf,
           "path=%s user=%s pass=%s arealm=%s aport=%d/%d euser=%s epass=%s erealm=%s "
           "crealm=%s mpass=%s mport=%d/%d http=%d/%d rtsp=%d/%d log=%s backup=%d silent=%d "
           "nonint=%d debug=%d",
           Text(inst.m_szInstallPath).c_str(), Text(inst.m_szAdminUserID).c_str(),
           Text(inst.m_szAdminPassword).c_str(), Text(inst.m_szAdminRealm).c_str(),
           inst.m_pPorts[3].nPort, inst.m_pPorts[3].bSet, Text(inst.m_szEncoderUserID).c_str(),
           Text(inst.m_szEncoderPassword).c_str(), Text(inst.m_szEncoderRealm).c_str(),
           Text(inst.m_szContentRealm).c_str(), Text(inst.m_szMonitorPassword).c_str(),
           inst.m_pPorts[0].nPort, inst.m_pPorts[0].bSet, inst.m_pPorts[2].nPort,
           inst.m_pPorts[2].bSet, inst.m_pPorts[1].nPort, inst.m_pPorts[1].bSet,
           Text(inst.m_szLoggingStyle).c_str(), inst.m_bBackupOldFiles, inst.m_bSilent,
           inst.m_bNonInteractive, inst.m_bDebug);
  return buf;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // A fresh installer at a known starting point: realm, Admin port and
  // logging style set, the rest as constructed.
  void Reset() {
    inst_.reset(new TestInstaller());
    inst_->Init();
    inst_->m_szAdminRealm = const_cast<char*>("Old");
    inst_->m_pPorts[3].nPort = 1234;
    inst_->m_szLoggingStyle = "5";
  }

  // Reads content as the installer config file; returns the settings after.
  std::string Read(const std::string& content, int* result = nullptr) {
    WriteFile(file_, content);
    int r = inst_->ReadInstallerDefaults(file_.c_str());
    if (result) *result = r;
    return Settings(*inst_);
  }

  TempDir tmp_{"config"};
  std::string file_ = tmp_.Sub("inst.cfg");
  std::unique_ptr<TestInstaller> inst_;
};

TEST_F(ConfigTest, LinesAndWhatTheyStore) {
  const std::string before = Settings(*inst_);
  static const struct {
    const char* content;
    const char* from;  // a part of the settings before ...
    const char* to;    // ... and what it must have become; "" = nothing changes
  } cases[] = {
      {"AdminPort=8080\n", "aport=1234/0", "aport=8080/0"},
      {"adminport = 8080\n", "aport=1234/0", "aport=8080/0"},
      {"  AdminPort 8080\n", "aport=1234/0", "aport=8080/0"},
      {"AdminPort==8080", "aport=1234/0", "aport=8080/0"},
      {"AdminPort \t= \t8080\r\n", "aport=1234/0", "aport=8080/0"},
      {"\tAdminPort=8080\n", "", ""},
      {"AdminPort:8080\n", "aport=1234/0", "aport=0/0"},
      {"AdminPort=8080abc\n", "aport=1234/0", "aport=8080/0"},
      {"AdminPort=-5\n", "aport=1234/0", "aport=-5/0"},
      {"AdminPort=99999999999999\n", "aport=1234/0", "aport=2147483647/0"},
      {"AdminPort8080\n", "", ""},
      {"AdminRealm=Media Realm   \r\n", "arealm=Old", "arealm=Media Realm"},
      {"AdminRealm=Media\tRealm\t \n", "arealm=Old", "arealm=Media\tRealm"},
      {"AdminRealm=\n", "", ""},
      {"AdminRealm=   \n", "", ""},
      {"AdminRealm=a=b c\n", "arealm=Old", "arealm=a=b c"},
      {"AdminRealm=Media # main\n", "arealm=Old", "arealm=Media # main"},
      {"AdminRealm=line\rrest\n", "arealm=Old", "arealm=line"},
      {"BackupOldFiles=\n", "backup=1", "backup=0"},
      {"BackupOldFiles=yes\n", "backup=1", "backup=0"},
      {"BackupOldFiles=7\n", "backup=1", "backup=7"},
      {"SilentInstall=1\n", "silent=0", "silent=1"},
      {"LoggingStyle=0\n", "log=5", "log=0"},
      {"# AdminPort=1\n\nMMSPort=7070\n=8080\n", "", ""},
      {"AdminPort=1\nAdminPort=2\n", "aport=1234/0", "aport=2/0"},
      {"AdminRealm=First\nAdminRealm=\n", "arealm=Old", "arealm=First"},
      {"AdminUserID=root", "user=(null)", "user=root"},  // no line end at all
  };
  for (const auto& c : cases) {
    Reset();
    int result = -9;
    std::string after = Read(c.content, &result);
    EXPECT_EQ(0, result) << c.content;
    std::string expected = before;
    if (*c.from) expected.replace(expected.find(c.from), strlen(c.from), c.to);
    EXPECT_EQ(expected, after) << "file: \"" << c.content << '"';
  }
}

TEST_F(ConfigTest, EveryKeyLandsInItsOwnField) {
  Read(
      "DefInstallPath=/opt/inst dir\nAdminUserID=admin\nAdminPassword=apw\nAdminRealm=AR\n"
      "AdminPort=1001\nEncoderUserID=enc\nEncoderPassword=epw\nEncoderRealm=ER\n"
      "ContentRealm=CR\nMonitorPassword=mpw\nMonitorPort=1002\nHTTPPort=1003\n"
      "RTSPPort=1004\nLoggingStyle=3\nBackupOldFiles=0\nSilentInstall=1\n"
      "NonInteractiveInstall=1\nDebugInstall=1\n");
  EXPECT_EQ(
      "path=/opt/inst dir user=admin pass=apw arealm=AR aport=1001/0 euser=enc epass=epw "
      "erealm=ER crealm=CR mpass=mpw mport=1002/0 http=1003/0 rtsp=1004/0 log=3 backup=0 "
      "silent=1 nonint=1 debug=1",
      Settings(*inst_));
}

TEST_F(ConfigTest, LongLinesAreReadInPiecesOfAtMost1023Bytes) {
  // The first piece holds the key and 1,012 bytes of its value; the rest of
  // the line is a piece of its own with an unknown key.
  Read("AdminRealm=" + std::string(1100, 'x') + "\n");
  EXPECT_EQ(std::string(1012, 'x'), Text(inst_->m_szAdminRealm));
  // A key that starts a fresh piece is read as a line of its own.
  Read(std::string(1023, '#') + "AdminPort=77\n");
  EXPECT_EQ(77, inst_->m_pPorts[3].nPort);
  // A line of exactly 1,023 bytes and its line end: the end is a piece
  // that stores nothing.
  std::string exact = "AdminUserID=" + std::string(1023 - 12, 'u');
  Read(exact + "\nEncoderUserID=e\n");
  EXPECT_EQ(std::string(1011, 'u'), Text(inst_->m_szAdminUserID));
  EXPECT_STREQ("e", inst_->m_szEncoderUserID);
}

TEST_F(ConfigTest, NonexistentFileGivesMinusOneAndChangesNothing) {
  const std::string before = Settings(*inst_);
  errno = 0;
  EXPECT_EQ(-1, inst_->ReadInstallerDefaults(tmp_.Sub("missing.cfg").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(before, Settings(*inst_));
}

// Anything but a regular file is refused as unreadable, at once: a directory
// would read as an empty file, /dev/zero would never end and a FIFO without
// a writer would block the installer.
TEST_F(ConfigTest, AnythingButARegularFileGivesMinusOneAndChangesNothing) {
  const std::string fifo = tmp_.Sub("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  static const struct {
    const char* what;
    int err;
  } kinds[] = {{"dir", EISDIR}, {"/dev/zero", EINVAL}, {"/dev/null", EINVAL}, {"fifo", EINVAL}};
  RunOptions opts;
  opts.timeout_ms = 10000;
  for (const auto& k : kinds) {
    std::string path = std::string(k.what) == "dir"    ? tmp_.path()
                       : std::string(k.what) == "fifo" ? fifo
                                                       : k.what;
    ChildResult r = RunInChild(
        [this, &path]() {
          const std::string before = Settings(*inst_);
          errno = 0;
          int result = inst_->ReadInstallerDefaults(path.c_str());
          printf("%d %d %d", result, errno, before == Settings(*inst_));
        },
        opts);
    EXPECT_FALSE(r.timed_out) << k.what;
    EXPECT_EQ("-1 " + std::to_string(k.err) + " 1", r.out) << k.what;
  }
}

TEST_F(ConfigTest, OwnTableEchoesWithTheTableSpellingAndStoresByKind) {
  WriteFile(file_,
            "adminport=8080\nNAME = Media Realm\r\nodd=3\nnowhere=1\nSecret=pw\nname=\n"
            "missing=1\n");
  ChildResult r = RunInChild([this]() {
    char* name = nullptr;
    int port = 0, odd = -1;
    char* secret = nullptr;
    const ServerInstaller::InstCfgItem items[] = {
        {"AdminPort", &port, ServerInstaller::kCfgPort},
        {"Name", &name, ServerInstaller::kCfgText},
        {"Odd", &odd, 7},
        {"Nowhere", nullptr, ServerInstaller::kCfgFlag},
        {"Secret", &secret, ServerInstaller::kCfgText},
        {"Name", &odd, ServerInstaller::kCfgFlag},  // never reached: the first one wins
        {nullptr, nullptr, 0},
    };
    int result = inst_->ReadInstallerConfigItems(file_.c_str(), items, inst_->m_pConsoleUI);
    printf("result=%d port=%d name=%s odd=%d secret=%s\n", result, port, Text(name).c_str(), odd,
           Text(secret).c_str());
  });
  EXPECT_EQ(
      "      :Config: AdminPort = 8080\n"
      "      :Config: Name = Media Realm\n"
      "      :Config: Odd = 3\n"
      "      :Config: Nowhere = 1\n"
      "      :Config: Secret = pw\n"
      "      :Config: Name = \n"
      "result=0 port=8080 name=Media Realm odd=-1 secret=pw\n",
      r.out);
}

TEST_F(ConfigTest, FrameworkKeysAreNeverEchoed) {
  WriteFile(file_, "AdminPassword=secret\nAdminPort=8080\n");
  ChildResult r = RunInChild([this]() { inst_->ReadInstallerDefaults(file_.c_str()); });
  EXPECT_EQ("", r.out);
}

TEST_F(ConfigTest, NullTableIgnoresEveryLine) {
  WriteFile(file_, "AdminPort=8080\n");
  EXPECT_EQ(0, inst_->ReadInstallerConfigItems(file_.c_str(), nullptr, inst_->m_pConsoleUI));
}

}  // namespace
}  // namespace orvex_test
