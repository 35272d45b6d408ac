// The console's output side: messages, usage line, clearing the screen and
// the pager, each run in a child whose output the test reads.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/console/TestConsole.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace orvex_test {
namespace {

// The empty standard error at the end shows that error messages share the stream of ordinary ones,
// so the two kinds keep their order.
TEST(ShowMessageTest, BothKindsGoToStandardOutputEvenWithStandardErrorElsewhere) {
  ChildResult r = RunInChild([]() {
    ConsoleUI ui;
    ui.ShowMessage("msg %d %s|", 7, "seven");
    ui.ShowErrorMessage("err %s\n", "x");
    // The percent sign arrives as an argument, not in the format, and must come out unchanged.
    ui.ShowMessage("%s", "100% literal");
  });
  EXPECT_EQ("msg 7 seven|err x\n100% literal", r.out);
  EXPECT_EQ("", r.err);
}

TEST(FlushOutputTest, FlushesEveryOpenStream) {
  TempDir tmp("flush");
  std::string path = tmp.Sub("f");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("pending", f);
  // A regular file is fully buffered, so the text is still in the stream's buffer here. Without
  // this check the later read would not prove that the flush did it.
  EXPECT_EQ("", ReadFile(path));
  ConsoleUI ui;
  // The console is never given f, so only a flush of all open streams can reach it.
  ui.FlushOutput();
  EXPECT_EQ("pending", ReadFile(path));
  fclose(f);
}

// The name shown is what follows the last slash or backslash, whichever comes later: "a\b/c\setup"
// gives "setup". A path ending in a slash leaves an empty name, hence the two blanks after
// "Usage:". The option "%s" must be printed as text, not used as a format.
TEST(PrintUsageTest, NameRulesAndStream) {
  static const struct {
    const char* program;
    const char* option;
    const char* err;
  } cases[] = {
      {"/opt/inst/setup", "-q", "Error: unknown option -q\n\nUsage: setup [options]\n"},
      {"/opt/inst/setup", nullptr, "Usage: setup [options]\n"},
      {"dir\\setup", nullptr, "Usage: setup [options]\n"},
      {"a\\b/c\\setup", nullptr, "Usage: setup [options]\n"},
      {"/opt/inst/", nullptr, "Usage:  [options]\n"},
      {"installer", nullptr, "Usage: installer [options]\n"},
      {"", "%s", "Error: unknown option %s\n\nUsage:  [options]\n"},
  };
  for (const auto& c : cases) {
    ChildResult r = RunInChild([&c]() {
      ConsoleUI ui;
      ui.PrintUsage(c.program, c.option);
    });
    EXPECT_EQ(c.err, r.err) << c.program;
    EXPECT_EQ("", r.out) << c.program;
  }
}

TEST(ClearScreenTest, LineEndThenTheClearCommand) {
  TempDir tmp("clear");
  // A script named "clear" in a directory put first in PATH takes the place of the real command,
  // so its output is known. The old PATH stays behind it for other programs.
  WriteFile(tmp.Sub("clear"), "#!/bin/sh\nprintf CLEARED\n", 0755);
  RunOptions opts;
  opts.env = {{"PATH", tmp.path() + ":" + getenv("PATH")}};
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        ui.ShowMessage("before");
        ui.ClearScreen();
        ui.ShowMessage("after");
      },
      opts);
  // Standard output is shared with the script, so "before" comes first only if it is flushed
  // before the script runs. The line end after it is written by ClearScreen.
  EXPECT_EQ("before\nCLEAREDafter", r.out);
}

// Counts the flushes that reach FlushOutput, and still flushes.
class CountingFlushConsole : public ConsoleUI {
 public:
  // Works only because FlushOutput is virtual: calls made inside ConsoleUI land here too.
  void FlushOutput() override {
    ++flushes_;
    ConsoleUI::FlushOutput();
  }
  int flushes_ = 0;
};

// The console flushes through its own FlushOutput wherever it flushes, so a
// subclass that replaces it sees every flush: before "clear" and the pager
// take the terminal, before the dots child is made, and behind a prompt.
TEST(FlushOutputTest, EveryFlushOfTheConsoleGoesThroughFlushOutput) {
  TempDir tmp("flushes");
  WriteFile(tmp.Sub("clear"), "#!/bin/sh\n", 0755);
  WriteFile(tmp.Sub("page.txt"), "text\n");
  RunOptions opts;
  opts.cwd = tmp.path();
  // Both the "clear" script and the pager "true" print nothing, so the output holds the prompt and
  // the counts alone.
  opts.env = {{"PATH", tmp.path() + ":" + getenv("PATH")}, {"PAGER", "true"}};
  opts.input = "answer\n";
  ChildResult r = RunInChild(
      []() {
        CountingFlushConsole ui;
        std::string counts;
        // Reads the counter and sets it back to 0, so each figure covers just the steps since the
        // previous Count.
        auto Count = [&ui, &counts](const char* what) {
          counts += std::string(what) + "=" + std::to_string(ui.flushes_) + " ";
          ui.flushes_ = 0;
        };
        ui.ClearScreen();
        Count("clear");
        ui.DisplayTextFile("page.txt");
        Count("page");
        ui.StartPrintingDots();
        Count("dots");
        // Stopped at once, before the first dot is due. A flush made in here would be added to the
        // "prompt" figure, which must be 1.
        ui.StopPrintingDots();
        // The answer is an array the caller owns, to be freed with delete[]. No target is passed,
        // so the returned pointer is the one to free.
        delete[] ui.PromptForItem("Name", "x", nullptr, nullptr);
        Count("prompt");
        printf("\n%s", counts.c_str());
      },
      opts);
  EXPECT_EQ("\nName [x]: \nclear=1 page=1 dots=1 prompt=1 ", r.out);
}

// A directory with a pager script that records its arguments (each in
// brackets) and the content of the file it is given, into "record".
class PagerTest : public ::testing::Test {
 protected:
  // Two pagers with separate records let a test tell which of them ran, and that the other did
  // not.
  void SetUp() override {
    WritePager("pager", "record");
    WritePager("other", "other-record");
    WriteFile(tmp_.Sub("my file's name.txt"), "hello\n");
  }
  // The script appends, so a second run would show up in the same record. For the arguments "-s"
  // and "f" it writes "[-s][f]", a line end, then the content of f. Errors from cat are dropped,
  // so a file that does not exist leaves just the argument line. The record's path stands in
  // single quotes and must not contain one.
  void WritePager(const std::string& name, const std::string& record) {
    WriteFile(tmp_.Sub(name),
              "#!/bin/sh\nrec='" + tmp_.Sub(record) +
                  "'\nfor a; do printf '[%s]' \"$a\" >>\"$rec\"; last=$a; done\n"
                  "printf '\\n' >>\"$rec\"\ncat -- \"$last\" >>\"$rec\" 2>/dev/null\n",
              0755);
  }
  // The child runs in the temporary directory, so relative names, "_license.txt" among them, are
  // looked up and made there.
  RunOptions Opts(const std::string& pager) {
    RunOptions opts;
    opts.cwd = tmp_.path();
    opts.env = {{"PAGER", pager}};
    return opts;
  }
  std::string Record() { return ReadFile(tmp_.Sub("record")); }

  // New for each test, so a record found there comes from that test's own pager.
  TempDir tmp_{"pager"};
};

TEST_F(PagerTest, PagerWithOptionsGetsAFileNameWithBlanksAsOneArgument) {
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        ui.DisplayTextFile("my file's name.txt");
      },
      Opts(tmp_.Sub("pager") + " -s --opt"));
  EXPECT_EQ("", r.err);
  EXPECT_EQ("[-s][--opt][my file's name.txt]\nhello\n", Record());
}

TEST_F(PagerTest, ShellCharactersInTheFileNameStayLiteral) {
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        // No file has this name, so only the arguments are recorded. If a shell expanded it, the
        // touch commands would leave their files in the child's directory, which is what the last
        // two checks look for.
        ui.DisplayTextFile("$(touch pwned) `touch pwned2`; '\"*");
      },
      Opts(tmp_.Sub("pager")));
  EXPECT_EQ("[$(touch pwned) `touch pwned2`; '\"*]\n", Record());
  EXPECT_FALSE(PathExists(tmp_.Sub("pwned")));
  EXPECT_FALSE(PathExists(tmp_.Sub("pwned2")));
}

TEST_F(PagerTest, PagerIsFixedAtFirstUseForEveryObject) {
  std::string other = tmp_.Sub("other");
  ChildResult r = RunInChild(
      [&other]() {
        ConsoleUI first;
        // This first call settles the choice for the whole process. The change of PAGER below
        // comes too late, even for a new object, which returns the very same pointer. The choice
        // ends with the child and does not reach other tests.
        const char* cmd = first.GetPagerCmd();
        setenv("PAGER", other.c_str(), 1);
        ConsoleUI second;
        printf("%d", second.GetPagerCmd() == cmd);
        second.DisplayTextFile("my file's name.txt");
      },
      Opts(tmp_.Sub("pager")));
  EXPECT_EQ("1", r.out);
  EXPECT_EQ("[my file's name.txt]\nhello\n", Record());
  EXPECT_FALSE(PathExists(tmp_.Sub("other-record")));
}

TEST_F(PagerTest, WithoutPagerTheCommandIsMore) {
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        printf("<%s>", ui.GetPagerCmd());
        // Puts the command's name ahead of the pager's output without relying on a flush inside
        // DisplayTextFile.
        fflush(stdout);
        ui.DisplayTextFile("my file's name.txt");
      },
      Opts("\x01"));
  // On a pipe, more writes the file as it is.
  EXPECT_EQ(0u, r.out.find("<more>")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("hello")) << r.out;
}

TEST_F(PagerTest, EmptyPagerIsKeptAsIs) {
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        printf("<%s>", ui.GetPagerCmd());
      },
      Opts(""));
  EXPECT_EQ("<>", r.out);
}

TEST_F(PagerTest, DisplayTextPagesTheTextFromLicenseFileAndRemovesIt) {
  // The old file is longer than the new text, so anything left of it would show up behind "terms"
  // in the record.
  WriteFile(tmp_.Sub("_license.txt"), "an older and much longer text that must go\n");
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        ui.DisplayText("Licence\nterms");
        // Runs after the pager has returned; -1 means the file is already gone.
        printf("%d", access("_license.txt", F_OK));
      },
      Opts(tmp_.Sub("pager")));
  EXPECT_EQ("[_license.txt]\nLicence\nterms", Record());
  EXPECT_EQ("-1", r.out);
}

TEST_F(PagerTest, DisplayTextDoesNotWriteThroughAPlantedLink) {
  WriteFile(tmp_.Sub("victim"), "precious");
  // Opening the name for writing as it stands would overwrite "victim". The link has to give way
  // to a new file, which the pager then reads under the same name.
  ASSERT_EQ(0, symlink(tmp_.Sub("victim").c_str(), tmp_.Sub("_license.txt").c_str()));
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        ui.DisplayText("Licence");
      },
      Opts(tmp_.Sub("pager")));
  EXPECT_EQ("precious", ReadFile(tmp_.Sub("victim")));
  EXPECT_EQ("[_license.txt]\nLicence", Record());
  EXPECT_FALSE(PathExists(tmp_.Sub("_license.txt")));
}

TEST_F(PagerTest, DisplayTextOfNullDoesNothing) {
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        ui.DisplayText(nullptr);
      },
      Opts(tmp_.Sub("pager")));
  EXPECT_EQ("", r.out);
  EXPECT_FALSE(PathExists(tmp_.Sub("record")));
  EXPECT_FALSE(PathExists(tmp_.Sub("_license.txt")));
}

TEST_F(PagerTest, LicenseFileThatCannotBeMadeIsReportedAndNothingPaged) {
  // A directory that is not empty can be removed neither by unlink nor by rmdir, so the name stays
  // taken and creating the file fails with EEXIST.
  MakeDirs(tmp_.Sub("_license.txt/inside"));
  ChildResult r = RunInChild(
      []() {
        ConsoleUI ui;
        ui.DisplayText("Licence");
      },
      Opts(tmp_.Sub("pager")));
  EXPECT_EQ("Error creating _license.txt (File exists)\n", r.out);
  EXPECT_FALSE(PathExists(tmp_.Sub("record")));
  EXPECT_TRUE(PathExists(tmp_.Sub("_license.txt/inside")));
}

TEST_F(PagerTest, CommandTooLongIsRefusedNotCut) {
  // Long enough that pager and name together exceed what the command may hold. A cut command would
  // name another file, so the call returns -1 and starts no pager.
  std::string name(1100, 'n');
  ChildResult r = RunInChild(
      [&name]() {
        ConsoleUI ui;
        printf("%d|", ui.DisplayTextFile(name.c_str()));
      },
      Opts(tmp_.Sub("pager")));
  EXPECT_EQ("Error: cannot show " + name + ": pager command too long\n-1|", r.out);
  EXPECT_FALSE(PathExists(tmp_.Sub("record")));
}

// Replaces the pager choice: DisplayText must reach it through the object.
class OwnPagerConsole : public ConsoleUI {
 public:
  explicit OwnPagerConsole(std::string pager) : pager_(std::move(pager)) {}
  // The pointer is valid while the object lives and pager_ is unchanged.
  const char* GetPagerCmd() override { return pager_.c_str(); }
  std::string pager_;
};

TEST_F(PagerTest, DisplayTextUsesTheOverriddenPagerChoice) {
  std::string pager = tmp_.Sub("pager");
  ChildResult r = RunInChild(
      [&pager]() {
        // PAGER names the other script in this child, so falling back to the base class's choice
        // would create "other-record".
        OwnPagerConsole ui(pager + " --own");
        ui.DisplayText("text");
      },
      Opts(tmp_.Sub("other")));
  EXPECT_EQ("[--own][_license.txt]\ntext", Record());
  EXPECT_FALSE(PathExists(tmp_.Sub("other-record")));
}

}  // namespace
}  // namespace orvex_test
