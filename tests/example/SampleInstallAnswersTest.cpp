// "--save-answers": the answers typed in an interactive run of the sample
// package, on a real pseudo-terminal, written as an installer config file
// that "-cfg" replays in a silent run started elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/example/SampleInstallSupport.h"

namespace orvex_test {
namespace {

// The [Settings] section of an installation's manifest as key and value.
std::map<std::string, std::string> ManifestSettings(const std::string& install_dir) {
  // Sections are told apart by the bIn flag, so lines before the first header are skipped, as are
  // lines without an equals sign. A key that occurs twice keeps its last value.
  std::istringstream in(ReadFile(install_dir + "/.orvex-manifest"));
  std::map<std::string, std::string> settings;
  std::string line;
  bool bIn = false;
  while (std::getline(in, line)) {
    if (line == "[Settings]") {
      bIn = true;
    } else if (!line.empty() && line[0] == '[') {
      // Any other header ends the section, so a key of the same name elsewhere in the manifest
      // cannot overwrite a setting.
      bIn = false;
    } else if (bIn && line.find('=') != std::string::npos) {
      // The split is at the first equals sign, so a value may contain more of them: "A=b=c" gives
      // key "A" and value "b=c".
      settings[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return settings;
}

// Each test runs once per sample package. Start opens a session and Answer walks through its
// prompts, so a test must list its answers in the order the installer asks.
class SampleInstallAnswersTest : public ::testing::TestWithParam<SamplePackage> {
 protected:
  SampleInstallAnswersTest() : dir_("sample-answers") {}

  // The ASSERT here only returns from Start itself, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE; otherwise Answer would go on to use a null pty_.
  void Start(const std::string& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {GetParam().path};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opts;
    opts.cwd = cwd;
    opts.env = {{"PAGER", "cat"}, {"TERM", "dumb"}};
    pty_ = PtySession::Spawn(argv, opts);
    // A new session has its own output, so an offset left from the previous case would skip its
    // first prompts.
    seen_ = 0;
    ASSERT_NE(pty_, nullptr);
  }

  // Waits for needle after the last thing found, then types answer.
  bool Answer(const std::string& needle, const std::string& answer) {
    if (!pty_->WaitFor(needle, 20000, seen_)) {
      ADD_FAILURE() << "no \"" << needle << "\" in:\n" << pty_->Output().substr(seen_);
      return false;
    }
    // The offset moves just past the match, so text already answered cannot match again: "RTSP
    // port [554]: " has 17 characters, and found at offset 100 it sets seen_ to 117.
    seen_ = pty_->Output().find(needle, seen_) + needle.size();
    return pty_->Send(answer);
  }

  TempDir dir_;
  std::unique_ptr<PtySession> pty_;
  size_t seen_ = 0;
};

TEST_P(SampleInstallAnswersTest, TypedAnswersReplayElsewhereToTheSameSettings) {
  // The space and the exclamation mark check that such characters reach the answer file unchanged,
  // without quoting.
  const std::string password = "S3cret pw!";
  static const struct {
    const char* name;
    const char* save_password;  // the answer to the question
    bool saved;
  } cases[] = {{"password-saved", "yes\r", true}, {"password-left-out", "\r", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two start directories are needed because the install path is typed as a relative one: the
    // replay must resolve it against its own directory, not the first.
    const std::string first = dir_.Sub(std::string("first-") + c.name);
    const std::string other = dir_.Sub(std::string("other-") + c.name);
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    SamplePorts ports = FreeSamplePorts();

    // The RTSP port is left as shown: it is not written.
    ASSERT_NO_FATAL_FAILURE(Start(first, {"--save-answers", "saved.cfg"}));
    ASSERT_TRUE(Answer("licence agreement? (yes/no) [no]: ", "yes\r"));
    ASSERT_TRUE(Answer("Install directory [", "srv/orvex\r"));
    ASSERT_TRUE(Answer("Username [admin]: ", "boss\r"));
    ASSERT_TRUE(Answer("Password []: ", password + "\r"));
    ASSERT_TRUE(Answer("Confirm Password []: ", password + "\r"));
    ASSERT_TRUE(Answer("password in the answer file too? (yes/no) [no]: ", c.save_password));
    ASSERT_TRUE(Answer("Monitor port [9090]: ", std::to_string(ports.monitor) + "\r"));
    ASSERT_TRUE(Answer("RTSP port [554]: ", "\r"));
    ASSERT_TRUE(Answer("HTTP port [80]: ", std::to_string(ports.http) + "\r"));
    ASSERT_TRUE(Answer("Admin port [", std::to_string(ports.admin) + "\r"));
    ASSERT_TRUE(Answer("MMS port [1755]: ", std::to_string(ports.mms) + "\r"));
    ASSERT_TRUE(Answer("Install now? (yes/no) [yes]: ", "\r"));
    ASSERT_EQ(pty_->Wait(40000), 0) << pty_->Output();
    // The password was typed twice, yet the terminal output must not echo it.
    EXPECT_EQ(pty_->Output().find(password), std::string::npos) << "password shown";

    const std::string saved = first + "/saved.cfg";
    // The file can hold a password, so only its owner may read or write it.
    EXPECT_EQ(FileMode(saved), 0600);
    std::string expected = "DefInstallPath=srv/orvex\nAdminUserID=boss\n";
    if (c.saved) expected += "AdminPassword=" + password + "\n";
    expected += "MonitorPort=" + std::to_string(ports.monitor) +
                "\nHTTPPort=" + std::to_string(ports.http) +
                "\nAdminPort=" + std::to_string(ports.admin) +
                "\nMMSPort=" + std::to_string(ports.mms) + "\n";
    std::string text = ReadFile(saved);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text[0], '#') << text;
    // Everything after the first line, a comment, is compared as a whole, so an extra line, a
    // changed order or an RTSPPort entry fails too.
    EXPECT_EQ(text.substr(text.find('\n') + 1), expected);

    // The same answers from another start directory, without questions.
    ChildResult r = RunPackage(GetParam(), other, {"-s", "4838", "-cfg", saved});
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::string> a = ManifestSettings(first + "/srv/orvex");
    std::map<std::string, std::string> b = ManifestSettings(other + "/srv/orvex");
    // Stop on an empty map, because operator[] below would quietly add empty entries to it.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a["DefInstallPath"], first + "/srv/orvex");
    EXPECT_EQ(b["DefInstallPath"], other + "/srv/orvex");
    // How each run was made differs, as it should.
    for (const char* key : {"DefInstallPath", "SilentInstall", "NonInteractiveInstall"}) {
      a.erase(key);
      b.erase(key);
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(a["RTSPPort"], "554");
    // The replay made the administrator's password only when none was saved.
    std::string generated = ReadFile(other + "/srv/orvex/generated-passwords.txt");
    // Exactly one of the two must hold: with c.saved true the search must find nothing, with false
    // it must find the entry.
    EXPECT_EQ(generated.find("AdminPassword=") != std::string::npos, !c.saved) << generated;
  }
}

TEST_P(SampleInstallAnswersTest, AnExistingFileOrLinkIsNeverReplacedAndNothingIsInstalled) {
  static const struct {
    const char* name;
    bool link;
  } cases[] = {{"file", false}, {"link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = dir_.Sub(std::string("taken-") + c.name);
    ASSERT_EQ(mkdir(start.c_str(), 0755), 0);
    const std::string target = start + "/elsewhere";
    if (c.link) {
      // The target is never created, so the link dangles. An ordinary creating open would follow
      // it and make "elsewhere", which is checked for below.
      ASSERT_EQ(symlink(target.c_str(), (start + "/saved.cfg").c_str()), 0);
    } else {
      WriteFile(start + "/saved.cfg", "kept\n");
    }
    SamplePorts ports = FreeSamplePorts();
    ASSERT_NO_FATAL_FAILURE(Start(start, {"--save-answers", "saved.cfg"}));
    ASSERT_TRUE(Answer("licence agreement? (yes/no) [no]: ", "yes\r"));
    ASSERT_TRUE(Answer("Install directory [", "inst\r"));
    ASSERT_TRUE(Answer("Username [admin]: ", "\r"));
    ASSERT_TRUE(Answer("Password []: ", "pw-1234\r"));
    ASSERT_TRUE(Answer("Confirm Password []: ", "pw-1234\r"));
    // This short text also ends the licence prompt, but the search starts after that one, so it
    // matches the question about saving the password.
    ASSERT_TRUE(Answer("(yes/no) [no]: ", "\r"));
    ASSERT_TRUE(Answer("Monitor port [9090]: ", std::to_string(ports.monitor) + "\r"));
    ASSERT_TRUE(Answer("RTSP port [554]: ", std::to_string(ports.rtsp) + "\r"));
    ASSERT_TRUE(Answer("HTTP port [80]: ", std::to_string(ports.http) + "\r"));
    ASSERT_TRUE(Answer("Admin port [", std::to_string(ports.admin) + "\r"));
    ASSERT_TRUE(Answer("MMS port [1755]: ", std::to_string(ports.mms) + "\r"));
    ASSERT_TRUE(Answer("Install now? (yes/no) [yes]: ", "\r"));
    // The run fails only after the whole dialogue has been answered, so the checks below show that
    // neither the install directory nor the work directory is left behind.
    EXPECT_EQ(pty_->Wait(40000), 1) << pty_->Output();
    EXPECT_NE(pty_->Output().find("cannot create the answer file saved.cfg (File exists)"),
              std::string::npos)
        << pty_->Output();
    EXPECT_FALSE(PathExists(start + "/inst"));
    EXPECT_FALSE(PathExists(start + "/ovsetup"));
    EXPECT_FALSE(PathExists(target));
    // The link case has no content to compare; there the missing target is the proof.
    if (!c.link) {
      EXPECT_EQ(ReadFile(start + "/saved.cfg"), "kept\n");
    }
  }
}

TEST_P(SampleInstallAnswersTest, ARunWithoutQuestionsRefusesToSaveAnswers) {
  ChildResult r = RunPackage(GetParam(), dir_.path(),
                             {"-s", "4838", "-d", dir_.Sub("inst"), "--save-answers", "x.cfg"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("--save-answers"), std::string::npos) << r.out;
  EXPECT_FALSE(PathExists(dir_.Sub("inst")));
  // The package runs in dir_.path(), so a relative "x.cfg" would appear here.
  EXPECT_FALSE(PathExists(dir_.Sub("x.cfg")));
}

INSTANTIATE_TEST_SUITE_P(Packages, SampleInstallAnswersTest, ::testing::ValuesIn(SamplePackages()),
                         PackageName);
// Without this, GoogleTest reports a failure when SamplePackages() yields no package and the suite
// has no instances.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SampleInstallAnswersTest);

}  // namespace
}  // namespace orvex_test
