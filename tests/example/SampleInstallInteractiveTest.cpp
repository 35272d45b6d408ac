// End-to-end: the sample package's dialogue on a real pseudo-terminal.
#include <signal.h>
#include <termios.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/example/SampleInstallSupport.h"

namespace orvex_test {
namespace {

// Plays the user of each sample package on a pseudo-terminal and judges the run by its output, its
// exit status, the terminal's settings and the files left behind. Start() runs the package in the
// test's own temporary directory and keeps the session in pty_, which the other steps share. The
// session searches its output forward only, so the Answer() calls must come in the order in which
// the installer asks. Once a dialogue has ended, its tests wait for the exit status and then look
// at the directory; the full dialogue also logs in to the installed server.
class SampleInstallInteractiveTest : public ::testing::TestWithParam<SamplePackage> {
 protected:
  SampleInstallInteractiveTest() : dir_("sample-pty") {}

  // The "cat" pager lets the licence run through without a key press. An ASSERT here returns from
  // Start() alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Start() {
    RunOptions opts;
    opts.cwd = dir_.path();
    opts.env = {{"PAGER", "cat"}, {"TERM", "dumb"}};
    pty_ = PtySession::Spawn({GetParam().path}, opts);
    ASSERT_NE(pty_, nullptr);
  }

  // Waits for needle after the last thing found, then types answer.
  bool Answer(const std::string& needle, const std::string& answer) {
    return pty_->Answer(needle, answer);
  }

  TempDir dir_;
  std::unique_ptr<PtySession> pty_;
};

TEST_P(SampleInstallInteractiveTest, AnsweringEveryQuestionInstallsAWorkingServer) {
  const std::string inst = dir_.Sub("inst");
  const std::string password = "S3cret pw!";
  const std::string typo = "S3cret-typo";
  SamplePorts ports = FreeSamplePorts();
  // Holds its port until the test ends, so the monitor question below meets a port that is really
  // in use.
  PortListener busy;
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_TRUE(Answer("licence agreement? (yes/no) [no]: ", "yes\r"));
  WriteFile(dir_.Sub("plain-file"), "x");
  ASSERT_TRUE(Answer("Install directory [", dir_.Sub("plain-file") + "/inst\r"));
  // An empty answer types nothing: the step just moves the search past the message, so that the
  // next needle must match the repeated question and not the first one.
  ASSERT_TRUE(Answer("is not a directory", ""));
  ASSERT_TRUE(Answer("Install directory [", inst + "\r"));
  ASSERT_TRUE(Answer("Username [admin]: ", "boss\r"));
  ASSERT_TRUE(Answer("Password []: ", password + "\r"));
  ASSERT_TRUE(Answer("Confirm Password []: ", typo + "\r"));
  ASSERT_TRUE(Answer("Passwords don't match!", ""));
  ASSERT_TRUE(Answer("Press [Enter] to try again.", "\r"));
  // After the mismatch the name typed before has become the default, so Enter alone keeps "boss";
  // the login at the end confirms it.
  ASSERT_TRUE(Answer("Username [boss]: ", "\r"));
  ASSERT_TRUE(Answer("Password []: ", password + "\r"));
  ASSERT_TRUE(Answer("Confirm Password []: ", password + "\r"));
  ASSERT_TRUE(Answer("Monitor port [9090]: ", std::to_string(busy.port()) + "\r"));
  ASSERT_TRUE(Answer("another program on this machine is using it", ""));
  ASSERT_TRUE(Answer("Monitor port [9090]: ", "80x\r"));
  ASSERT_TRUE(Answer("is not a port number", ""));
  ASSERT_TRUE(Answer("Monitor port [9090]: ", std::to_string(ports.monitor) + "\r"));
  // The port is free on the machine but was accepted for the monitor a moment ago, so the check
  // must also compare with earlier answers.
  ASSERT_TRUE(Answer("RTSP port [554]: ", std::to_string(ports.monitor) + "\r"));
  ASSERT_TRUE(Answer("already given to the Monitor service", ""));
  ASSERT_TRUE(Answer("RTSP port [554]: ", std::to_string(ports.rtsp) + "\r"));
  ASSERT_TRUE(Answer("HTTP port [80]: ", std::to_string(ports.http) + "\r"));
  ASSERT_TRUE(Answer("Admin port [", std::to_string(ports.admin) + "\r"));
  ASSERT_TRUE(Answer("MMS port [1755]: ", std::to_string(ports.mms) + "\r"));
  ASSERT_TRUE(Answer("Install now? (yes/no) [yes]: ", "\r"));
  EXPECT_EQ(pty_->Wait(40000), 0) << pty_->Output();

  const std::string& out = pty_->Output();
  // The session's output includes whatever the terminal echoed, so finding either text would mean
  // that echo was on while it was typed.
  EXPECT_EQ(out.find(password), std::string::npos) << "password shown:\n" << out;
  EXPECT_EQ(out.find(typo), std::string::npos) << "confirmation shown:\n" << out;
  std::string licence = ReadFile(inst + "/license.txt");
  std::string first_line = licence.substr(0, licence.find('\n'));
  // An empty needle is found in any text, which would make the next check pass without proof.
  ASSERT_FALSE(first_line.empty());
  EXPECT_NE(out.find(first_line), std::string::npos) << "licence not paged";
  EXPECT_FALSE(PathExists(dir_.Sub("ovsetup")));
  EXPECT_FALSE(PathExists(inst + "/Bin/setup"));
  EXPECT_FALSE(PathExists(inst + "/generated-passwords.txt")) << "shown, not stored";

  // The generated passwords are shown once, and they are the real ones.
  std::smatch enc, mon;
  // Six characters from a set without "l", "0" and "1". The matches point into out, so it must
  // stay unchanged while enc and mon are in use.
  ASSERT_TRUE(std::regex_search(out, enc, std::regex("Encoder +encoder +([a-km-z2-9]{6})"))) << out;
  ASSERT_TRUE(std::regex_search(out, mon, std::regex("Monitor +monitor +([a-km-z2-9]{6})")));
  InstalledServer server(inst);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(DigestGet(ports.admin, "boss", password), "200");
  EXPECT_EQ(DigestGet(ports.admin, "boss", typo), "401");
  EXPECT_EQ(DigestGet(ports.admin, "encoder", enc[1], "/encoder"), "200");
  EXPECT_EQ(DigestGet(ports.admin, "monitor", mon[1], "/monitor"), "200");
}

TEST_P(SampleInstallInteractiveTest, InterruptAtThePasswordRestoresTheTerminalAndCleansUp) {
  // The statuses follow the shell's rule of 128 plus the signal number: 128 + 2 for SIGINT, 128 +
  // 15 for SIGTERM.
  static const struct {
    const char* name;
    bool ctrl_c;  // typed on the terminal, else SIGTERM sent
    int status;
  } cases[] = {{"Ctrl-C", true, 130}, {"SIGTERM", false, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string inst = dir_.Sub(std::string("inst-") + c.name);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Answer("licence agreement? (yes/no) [no]: ", "y\r"));
    ASSERT_TRUE(Answer("Install directory [", inst + "\r"));
    ASSERT_TRUE(Answer("Username [admin]: ", "\r"));
    // No "\r" follows, so the installer is still reading the password when the signal comes.
    ASSERT_TRUE(Answer("Password []: ", "half"));
    ASSERT_EQ(pty_->Attrs().c_lflag & ECHO, 0u) << "echo is off while the password is typed";
    if (c.ctrl_c) {
      pty_->Send("\x03");
    } else {
      pty_->Signal(SIGTERM);
    }
    EXPECT_EQ(pty_->Wait(20000), c.status) << pty_->Output();
    // These settings belong to the terminal and outlive the process, so they can still be read
    // after the exit and show what the user's shell would get back.
    struct termios t = pty_->Attrs();
    EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo restored";
    EXPECT_NE(t.c_lflag & ICANON, 0u) << "line editing restored";
    EXPECT_NE(pty_->Output().find("interrupted"), std::string::npos) << pty_->Output();
    EXPECT_FALSE(PathExists(dir_.Sub("ovsetup"))) << "work directory left behind";
    EXPECT_FALSE(PathExists(inst)) << "nothing installed";
  }
}

TEST_P(SampleInstallInteractiveTest, CtrlCAtThePagerCancelsTheInstallation) {
  RunOptions opts;
  // The word "pager" becomes $0 of the small script, so anything appended to the command is merely
  // a parameter that the script ignores.
  opts.cwd = dir_.path();
  // A pager that shows it is up and then waits for the user.
  opts.env = {{"PAGER", "sh -c 'echo PAGER-UP; sleep 30' pager"}, {"TERM", "dumb"}};
  pty_ = PtySession::Spawn({GetParam().path}, opts);
  ASSERT_NE(pty_, nullptr);
  ASSERT_TRUE(pty_->WaitFor("PAGER-UP", 20000)) << pty_->Output();
  // Ctrl-C reaches the whole foreground process group, pager included. The installer must not take
  // the pager's end for a licence that was read to its end.
  pty_->Send("\x03");
  EXPECT_EQ(pty_->Wait(20000), 130) << pty_->Output();
  const std::string& out = pty_->Output();
  EXPECT_EQ(out.find("licence agreement? (yes/no)"), std::string::npos)
      << "went on to the licence question:\n"
      << out;
  EXPECT_NE(out.find("interrupted"), std::string::npos) << out;
  EXPECT_NE(pty_->Attrs().c_lflag & ECHO, 0u) << "echo restored";
  EXPECT_FALSE(PathExists(dir_.Sub("ovsetup"))) << "work directory left behind";
  EXPECT_FALSE(PathExists(dir_.Sub("Bin")));
}

TEST_P(SampleInstallInteractiveTest, DecliningTheLicenceInstallsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Answer("licence agreement? (yes/no) [no]: ", "maybe\r"));
  ASSERT_TRUE(Answer("Please answer yes or no.", ""));
  // The bare Enter takes the default shown in brackets, "no", so consent has to be typed.
  ASSERT_TRUE(Answer("licence agreement? (yes/no) [no]: ", "\r"));
  EXPECT_EQ(pty_->Wait(20000), 1) << pty_->Output();
  EXPECT_NE(pty_->Output().find("not accepted"), std::string::npos);
  EXPECT_FALSE(PathExists(dir_.Sub("ovsetup")));
  EXPECT_FALSE(PathExists(dir_.Sub("Bin")));
  EXPECT_FALSE(PathExists(dir_.Sub("medserver.cfg")));
}

INSTANTIATE_TEST_SUITE_P(Packages, SampleInstallInteractiveTest,
                         ::testing::ValuesIn(SamplePackages()), PackageName);
// Without packages the list of parameters is empty, and googletest would fail a suite that has no
// instances.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SampleInstallInteractiveTest);

}  // namespace
}  // namespace orvex_test
