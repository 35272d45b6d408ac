// The input side of ConsoleUI, driven as a user would: through a real
// pseudo-terminal for questions and hidden entry, and from files for
// redirected input.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "console/ConsoleUI.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PtySession.h"

namespace {

using orvex_test::PtySession;
using orvex_test::RunInChild;
using orvex_test::RunOptions;

std::string Hex(const char* sz) {
  if (sz == nullptr) return "null";
  std::string out;
  char b[3];
  for (const char* p = sz; *p; ++p) {
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
    out += b;
  }
  return out;
}

// Printed by the child when the dialogue is over. Texts are in hex so that
// no typed secret shows up in the terminal's output by way of the report.
void Report(int rc, const char* szUser, const char* szPassword) {
  printf("\nRESULT rc=%d user=%s pass=%s END\n", rc, Hex(szUser).c_str(), Hex(szPassword).c_str());
  fflush(stdout);
}

std::string Expected(int rc, const char* szUser, const char* szPassword) {
  return "RESULT rc=" + std::to_string(rc) + " user=" + Hex(szUser) + " pass=" + Hex(szPassword) +
         " END";
}

// The user-name and password dialogue with the given starting targets.
std::function<void()> Dialogue(const char* szUser, const char* szPassword,
                               const char* szMessage = "Set up the administrator.\n") {
  return [=]() {
    ConsoleUI ui;
    char* user = const_cast<char*>(szUser);
    char* pass = const_cast<char*>(szPassword);
    int rc = ui.PromptForUsernamePassword(&user, &pass, szMessage);
    Report(rc, user, pass);
  };
}

bool SameTerminalSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool Hidden(const termios& t) { return (t.c_lflag & (ECHO | ICANON)) == 0; }

class PromptPtyTest : public ::testing::Test {
 protected:
  // The child's standard output is the terminal, line-buffered as in a
  // program started there (the test process's own stream state is inherited
  // otherwise).
  void Start(const std::function<void()>& fn) {
    pty_ = PtySession::SpawnFn([fn]() {
      setvbuf(stdout, nullptr, _IOLBF, 0);
      fn();
    });
    ASSERT_TRUE(pty_ != nullptr);
    before_ = pty_->Attrs();
  }
  // Waits for text printed after everything seen so far, and moves past it.
  bool Expect(const std::string& text) {
    bool found = pty_->WaitFor(text, 10000, seen_);
    if (found) seen_ = pty_->Output().find(text, seen_) + text.size();
    return found;
  }
  std::string Rest() const { return pty_->Output().substr(seen_); }

  std::unique_ptr<PtySession> pty_;
  termios before_{};
  size_t seen_ = 0;
};

TEST_F(PromptPtyTest, QuestionShowsDefaultAndEnterKeepsTarget) {
  Start([]() {
    ConsoleUI ui;
    char szKept[] = "/opt/orvex";
    char* target = szKept;
    char* r = ui.PromptForItem("Install directory", target, &target, "Where to install.\n");
    printf("\nFIRST r=%s target=%s\n", Hex(r).c_str(), Hex(target).c_str());
    r = ui.PromptForItem("Name", nullptr, &target, nullptr);
    printf("\nSECOND r=%s same=%d target=%s\n", Hex(r).c_str(), r == target, Hex(target).c_str());
    r = ui.PromptForItem(nullptr, "x", nullptr, nullptr);
    printf("\nTHIRD r=%s\n", Hex(r).c_str());
    fflush(stdout);
  });
  ASSERT_TRUE(Expect("Where to install.\r\nInstall directory [/opt/orvex]: "));
  pty_->Send("\r");
  ASSERT_TRUE(Expect("FIRST r=null target=" + Hex("/opt/orvex")));

  ASSERT_TRUE(Expect("Name []: "));
  pty_->Send("  two words \r");
  ASSERT_TRUE(Expect("SECOND r=" + Hex("  two words ") + " same=1 target=" + Hex("  two words ")));

  ASSERT_TRUE(Expect("\n[x]: "));  // no label: the brackets alone
  pty_->Send("typed\r");
  ASSERT_TRUE(Expect("THIRD r=" + Hex("typed")));
  EXPECT_EQ(pty_->Wait(), 0);
}

TEST_F(PromptPtyTest, HiddenEntryShowsNothingAndRestoresTheTerminal) {
  Start(Dialogue(nullptr, nullptr));
  ASSERT_TRUE(Expect("Set up the administrator.\r\nUsername []: "));
  ASSERT_FALSE(Hidden(pty_->Attrs()));
  pty_->Send("alice\r");
  ASSERT_TRUE(Expect("alice\r\nPassword []: "));  // the name was echoed
  termios during = pty_->Attrs();
  EXPECT_TRUE(Hidden(during));
  EXPECT_NE(during.c_lflag & ISIG, 0u);  // interrupt and quit still work
  EXPECT_EQ(during.c_cc[VMIN], 1);
  EXPECT_EQ(during.c_iflag, before_.c_iflag);
  EXPECT_EQ(during.c_oflag, before_.c_oflag);

  // The erase character is taken as typed, not as an edit.
  pty_->Send(
      "s3cr\x7f"
      "et\r");
  ASSERT_TRUE(Expect("Confirm Password []: "));
  pty_->Send(
      "s3cr\x7f"
      "et\r");
  ASSERT_TRUE(Expect(Expected(0, "alice",
                              "s3cr\x7f"
                              "et")));
  EXPECT_EQ(pty_->Wait(), 0);

  // Between the questions only the line ends the program wrote itself.
  EXPECT_NE(pty_->Output().find("Password []: \r\nConfirm Password []: \r\n"), std::string::npos)
      << pty_->Output();
  EXPECT_EQ(pty_->Output().find("s3cr"), std::string::npos);
  EXPECT_TRUE(SameTerminalSettings(pty_->Attrs(), before_));
}

TEST_F(PromptPtyTest, RefusedNamesAndEmptyPasswordsAreAskedAgain) {
  Start(Dialogue(nullptr, nullptr));
  ASSERT_TRUE(Expect("Username []: "));
  pty_->Send("\r");
  ASSERT_TRUE(Expect("Username not specified!\r\nUsername []: "));
  static const char* const bad[] = {"..", "a/b", "."};
  for (const char* name : bad) {
    pty_->Send(std::string(name) + "\r");
    ASSERT_TRUE(Expect(std::string("Invalid username \"") + name + "\"")) << name;
    ASSERT_TRUE(Expect("Username []: ")) << name;  // the refused name is not kept
  }
  pty_->Send("carol\r");
  ASSERT_TRUE(Expect("Password []: "));
  pty_->Send("\r");
  ASSERT_TRUE(Expect("\r\nInvalid password entered, try again.\r\nPassword []: "));
  EXPECT_TRUE(Hidden(pty_->Attrs()));  // still hidden while it asks again
  pty_->Send("pw\r");
  ASSERT_TRUE(Expect("Confirm Password []: "));
  pty_->Send("\r");
  ASSERT_TRUE(Expect("\r\nInvalid password entered, try again.\r\nConfirm Password []: "));
  pty_->Send("pw\r");
  ASSERT_TRUE(Expect(Expected(0, "carol", "pw")));
  EXPECT_EQ(pty_->Wait(), 0);
  EXPECT_TRUE(SameTerminalSettings(pty_->Attrs(), before_));
}

TEST_F(PromptPtyTest, MismatchRestartsFromTheUserName) {
  Start(Dialogue(nullptr, nullptr));
  ASSERT_TRUE(Expect("Username []: "));
  pty_->Send("bob\r");
  ASSERT_TRUE(Expect("Password []: "));
  pty_->Send("one\r");
  ASSERT_TRUE(Expect("Confirm Password []: "));
  pty_->Send("One\r");  // differs in case only
  ASSERT_TRUE(Expect("Passwords don't match!\r\nPress [Enter] to try again."));
  EXPECT_FALSE(Hidden(pty_->Attrs()));  // echo is back for the pause
  pty_->Send("\r");
  ASSERT_TRUE(Expect("Username [bob]: "));
  pty_->Send("\r");
  ASSERT_TRUE(Expect("Password []: "));
  pty_->Send("two\r");
  ASSERT_TRUE(Expect("Confirm Password []: "));
  pty_->Send("two\r");
  ASSERT_TRUE(Expect(Expected(0, "bob", "two")));
  EXPECT_EQ(pty_->Wait(), 0);
  EXPECT_TRUE(SameTerminalSettings(pty_->Attrs(), before_));
}

TEST_F(PromptPtyTest, EndOfInputEndsTheDialogue) {
  Start(Dialogue("dave", nullptr));
  ASSERT_TRUE(Expect("Username [dave]: "));
  pty_->SendEof();
  ASSERT_TRUE(Expect(Expected(-1, "dave", nullptr)));
  EXPECT_EQ(pty_->Wait(), 0);
  EXPECT_TRUE(SameTerminalSettings(pty_->Attrs(), before_));
}

TEST_F(PromptPtyTest, SetEchoOnWithNothingSavedChangesNothing) {
  Start([]() {
    ConsoleUI ui;
    termios t;
    tcgetattr(0, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHOK);  // a setting of the user's own
    tcsetattr(0, TCSANOW, &t);
    int rc = ui.SetEchoOn();
    printf("ECHOON rc=%d\n", rc);
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr) return;  // hold until told
  });
  ASSERT_TRUE(Expect("ECHOON rc=-1"));
  termios now = pty_->Attrs();
  EXPECT_EQ(now.c_lflag, before_.c_lflag & ~static_cast<tcflag_t>(ECHOK));
  EXPECT_EQ(now.c_iflag, before_.c_iflag);
  pty_->Send("\r");
  EXPECT_EQ(pty_->Wait(), 0);
}

// Redirected input: no terminal, the lines come from a file or pipe.
std::string RunWithInput(const std::function<void()>& fn, const std::string& input) {
  RunOptions opts;
  opts.input = input;
  opts.timeout_ms = 20000;
  auto r = RunInChild(fn, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(PromptInputTest, LongLineIsReadInTwoParts) {
  std::string line(5000, 'x');
  line[0] = 'A';
  line[4094] = 'B';  // last character of the first answer
  line[4095] = 'C';  // first of the second
  std::string out = RunWithInput(
      []() {
        ConsoleUI ui;
        char* a = ui.PromptForItem("One", nullptr, nullptr, nullptr);
        char* b = ui.PromptForItem("Two", nullptr, nullptr, nullptr);
        printf("\nLEN %zu %zu\n%s\n%s\n", strlen(a), strlen(b), a, b);
      },
      line + "\n");
  EXPECT_EQ(out, "One []: Two []: \nLEN 4095 905\n" + line.substr(0, 4095) + "\n" +
                     line.substr(4095) + "\n");
}

TEST(PromptInputTest, CarriageReturnsStayAndLastLineIsTakenWhole) {
  std::string out = RunWithInput(Dialogue(nullptr, nullptr, "Admin %% account\n"),
                                 "erin\r\nsecret\r\nsecret\r\n");
  EXPECT_EQ(out, "Admin % account\nUsername []: Password []: \nConfirm Password []: \n\n" +
                     Expected(0, "erin\r", "secret\r") + "\n");

  out = RunWithInput(
      []() {
        ConsoleUI ui;
        char* r = ui.PromptForItem("Last", nullptr, nullptr, nullptr);
        printf("\n%s\n", Hex(r).c_str());
      },
      "no line end");
  EXPECT_EQ(out, "Last []: \n" + Hex("no line end") + "\n");
}

TEST(PromptInputTest, EndOfInputAtEachStage) {
  static const struct {
    const char* input;
    const char* user;  // what the targets hold afterwards
    const char* pass;
  } cases[] = {
      {"", nullptr, nullptr},
      {"\n\n", nullptr, nullptr},               // empty names, then nothing
      {"frank\n", "frank", nullptr},            // no password
      {"frank\n\n\n", "frank", nullptr},        // refused passwords, then nothing
      {"frank\npw\n", "frank", nullptr},        // no confirmation: the password is dropped
      {"frank\npw\npx\n\n", "frank", nullptr},  // mismatch, Enter, then nothing
  };
  for (const auto& c : cases) {
    std::string out = RunWithInput(Dialogue(nullptr, nullptr), c.input);
    EXPECT_NE(out.find(Expected(-1, c.user, c.pass)), std::string::npos)
        << "input '" << c.input << "': " << out;
  }
}

TEST(PromptInputTest, BothTargetsSetAsksNothing) {
  std::string out = RunWithInput(Dialogue("admin", "given"), "ignored\n");
  EXPECT_EQ(out, "Set up the administrator.\n\n" + Expected(0, "admin", "given") + "\n");
  // A password given but no user name: the name is asked, then a new password.
  out = RunWithInput(Dialogue(nullptr, "old"), "gina\nnew\nnew\n");
  EXPECT_NE(out.find(Expected(0, "gina", "new")), std::string::npos) << out;
  // Blanks are text: as a name and as a password.
  out = RunWithInput(Dialogue(nullptr, nullptr), " \n  \n  \n");
  EXPECT_NE(out.find(Expected(0, " ", "  ")), std::string::npos) << out;
}

TEST(PromptInputTest, WaitForEnter) {
  std::string out = RunWithInput(
      []() {
        ConsoleUI ui;
        int a = ui.WaitForEnter(nullptr);
        int b = ui.WaitForEnter("Press [Enter] to go on.");
        int c = ui.WaitForEnter("More?");
        printf("|%d %d %d\n", a, b, c);
      },
      "first line\nsecond\n");
  EXPECT_EQ(out, "Press [Enter] to go on.More?|0 0 -1\n");
}

}  // namespace
