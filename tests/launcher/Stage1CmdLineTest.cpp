// The launcher's command line, version and help answers, Bail and the
// chunking arithmetic, in the launcher library itself.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/ServerInstaller.h"
#include "launcher/Stage1.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "version/PackageInfo.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::Joined;
using orvex_test::RunInChild;

// Compared exactly: the same text in lower case, or with one character added, leaves the flags at
// 0 in the cases below.
const char kPhrase[] = "G_ydgfdl_ggf_OIQP_pul_unam_Pgblr_lgmuwbx";

// Lets the tests read the mode flags.
class FlagProbe : public Stage1 {
 public:
  int Flags() const { return m_nFlags; }
};

// "./installer.bin" and args as a program receives them, ending with a null
// entry; the texts are those of args, which the parser only reads.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  // The entries point into the strings of args, so args has to outlive the returned vector.
  std::vector<char*> argv = {const_cast<char*>("./installer.bin")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int FlagsFor(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  FlagProbe probe;
  // The closing null entry is not counted: for {"-s", "4838"} the vector holds 4 entries and argc
  // is 3.
  probe.ParseCmdLine(static_cast<int>(argv.size() - 1), argv.data());
  return probe.Flags();
}

TEST(Stage1CmdLineTest, ModeFlagsFollowTheOptionsAndTheirValues) {
  // 140 characters, so a cut to 127 still leaves 87 of the added x's after the phrase.
  const std::string longValue = std::string(kPhrase) + std::string(100, 'x');
  static const struct {
    std::vector<std::string> args;
    // "-s" with an accepted value gives 3, which is bits 1 and 2, and "-p" gives bit 2 alone.
    // Together they make 3 in either order.
    int flags;
  } kCases[] = {
      {{}, 0},
      {{"-s", kPhrase}, 3},
      {{"-s", "4838"}, 3},
      {{"/s", "4838"}, 3},
      {{"-p", "4838"}, 2},
      {{"--progress-only", kPhrase}, 2},
      {{"--silent", "4838", "--progress-only", "4838"}, 3},
      {{"-p", "4838", "-s", "4838"}, 3},
      {{"-s", "4839"}, 0},
      // "-p" is the value of "-s"; "4838" is then an ordinary argument.
      {{"-s", "-p", "4838"}, 0},
      {{"-s"}, 0},
      {{"-p"}, 0},
      {{"-s", " 4838"}, 0},
      {{"-s", "4838 "}, 0},
      {{"-s", "g_ydgfdl_ggf_oiqp_pul_unam_pgblr_lgmuwbx"}, 0},
      {{"--silent=4838"}, 0},
      {{"-s4838"}, 0},
      {{"--SILENT", "4838"}, 0},
      {{"-d", "/opt/orvex", "-s", "4838"}, 3},
      {{"-s", std::string(kPhrase) + "x"}, 0},
      // Bits are only ever set.
      {{"-s", "4838", "-s", "nope"}, 3},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.flags, FlagsFor(c.args)) << Joined(c.args);
  }
  // A long value is cut to 127 characters and then compared: no match.
  EXPECT_EQ(0, FlagsFor({"-s", longValue}));
  // Asks the check directly, so a failure here separates a wrong answer about the value from a
  // fault in the option parsing above.
  EXPECT_EQ(1, PackageInfo::IsEulaAcceptance("4838"));
  EXPECT_EQ(1, PackageInfo::IsEulaAcceptance(kPhrase));
  EXPECT_EQ(0, PackageInfo::IsEulaAcceptance(""));
}

TEST(Stage1CmdLineTest, ZeroArgumentsSetNothing) {
  FlagProbe probe;
  // Not even a program name is present, so the parser must not treat argv[0] as a text when argc
  // is 0.
  char* argv[] = {nullptr};
  probe.ParseCmdLine(0, argv);
  EXPECT_EQ(0, probe.Flags());
}

// Version and help requests end the process inside ParseCmdLine, so the parse runs in a child. The
// "returned" line appears only if the call comes back, and it carries the flags out as text.
ChildResult ParseInChild(const std::vector<std::string>& args) {
  return RunInChild([&args]() {
    std::vector<char*> argv = Argv(args);
    FlagProbe probe;
    probe.ParseCmdLine(static_cast<int>(argv.size() - 1), argv.data());
    printf("returned %d\n", probe.Flags());
  });
}

TEST(Stage1CmdLineTest, VersionAndHelpAnswerOnTheirStreamsWithStatus255) {
  const std::string version = std::string("\n") + PackageInfo::VersionString() + " Installer\n";
  const std::string usage = std::string("\nUsage: installer [options]\n\nWhere options are:\n") +
                            PackageInfo::CommandLineHelpString() + "\n";
  // The banner lacks the final newline. This is an assertion because the cases below compare
  // against the same text.
  ASSERT_EQ(std::string(ServerInstaller::VersionBanner()) + "\n", version);

  static const struct {
    std::vector<std::string> args;
    // The first matching option decides: "--help" before "--version" gives help, and the reverse
    // order gives the version alone.
    bool help;
  } kCases[] = {
      {{"--version"}, false},
      {{"-v"}, false},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"-?"}, true},
      {{"/?"}, true},
      {{"--help", "--version"}, true},
      {{"--version", "--help"}, false},
      // The first pass knows no option values.
      {{"-s", "-v"}, false},
      {{"-s", "4838", "--help"}, true},
      {{"-d", "/opt", "-v"}, false},
  };
  for (const auto& c : kCases) {
    ChildResult r = ParseInChild(c.args);
    EXPECT_EQ(255, r.status) << Joined(c.args);
    // Help prints the version on standard output too, so both kinds of case expect the same text
    // here and only standard error tells them apart.
    EXPECT_EQ(version, r.out) << Joined(c.args);
    EXPECT_EQ(c.help ? usage : "", r.err) << Joined(c.args);
  }

  // Near misses in case, dashes or prefix request nothing, so the parse returns normally with no
  // flags set.
  ChildResult r = ParseInChild({"--Version", "-V", "-help", "?", "-d", "x"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("returned 0\n", r.out);
  EXPECT_EQ("", r.err);
}

TEST(Stage1CmdLineTest, UsageTextFramesTheHelpText) {
  ChildResult r = RunInChild([]() {
    Stage1 s;
    // PrintUsage returns to its caller, hence status 0 here; the 255 after a help request comes
    // from the parsing path.
    s.PrintUsage("setup-x");
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(std::string("\nUsage: setup-x [options]\n\nWhere options are:\n") +
                PackageInfo::CommandLineHelpString() + "\n",
            r.err);
}

TEST(Stage1CmdLineTest, BailPrintsTheMessageLiterallyUnlessSilent) {
  static const struct {
    std::vector<std::string> args;
    // The percent signs in the first case would be altered if the message were used as a printf
    // format. Null and empty messages print nothing, yet the process still ends with the given
    // status.
    const char* message;
    std::string out;
  } kCases[] = {
      {{}, "\nError: 100% %s %d gone", "\nError: 100% %s %d gone"},
      {{}, nullptr, ""},
      {{}, "", ""},
      {{"-s", "4838"}, "\nError: hidden\n", ""},
      {{"-p", "4838"}, "\nError: shown\n", "\nError: shown\n"},
  };
  for (const auto& c : kCases) {
    ChildResult r = RunInChild([&c]() {
      std::vector<char*> argv = Argv(c.args);
      Stage1 s;
      s.ParseCmdLine(static_cast<int>(argv.size() - 1), argv.data());
      s.Bail(-1, c.message);
    });
    // An exit status keeps only the low 8 bits, so -1 arrives as 255.
    EXPECT_EQ(255, r.status) << Joined(c.args);
    EXPECT_EQ(c.out, r.out) << Joined(c.args);
    EXPECT_EQ("", r.err);
  }
  // Bail also works on an object that has parsed no command line, and a small positive code
  // arrives unchanged.
  ChildResult r = RunInChild([]() {
    Stage1 s;
    s.Bail(7, "bye");
  });
  EXPECT_EQ(7, r.status);
  EXPECT_EQ("bye", r.out);
}

TEST(Stage1CmdLineTest, ChunksAreATwentiethOfTheArchiveAndEndAtTheBytesRead) {
  static const struct {
    int size, read;
    // The chunk length is size / 20 rounded down, but at least 1, and the count is read / chunk
    // rounded up. For 1019 bytes the chunk is 50; 20 chunks cover 1000 and a 21st holds the last
    // 19. With 39 bytes the chunk is 1, so there are 39 chunks.
    int chunk, chunks, last;
  } kCases[] = {
      {17385894, 17385894, 869294, 21, 14},
      {1000, 1000, 50, 20, 50},
      {1019, 1019, 50, 21, 19},
      {25, 25, 1, 25, 1},
      {7, 7, 1, 7, 1},
      {0, 0, 1, 0, 0},
      {1000, 0, 50, 0, 0},
      // A short read: 11 chunks, the last one ending at byte 537.
      {1000, 537, 50, 11, 37},
      {1000, 550, 50, 11, 50},
      {1000, 1, 50, 1, 1},
      {20, 20, 1, 20, 1},
      {39, 39, 1, 39, 1},
      {40, 40, 2, 20, 2},
      {0x7fffffff, 0x7fffffff, 107374182, 21, 7},
  };
  for (const auto& c : kCases) {
    // No case expects -1, so an output that PlanChunks left unset would show up as a failure.
    int chunk = -1, chunks = -1, last = -1;
    Stage1::PlanChunks(c.size, c.read, chunk, chunks, last);
    EXPECT_EQ(c.chunk, chunk) << c.size << "/" << c.read;
    EXPECT_EQ(c.chunks, chunks) << c.size << "/" << c.read;
    EXPECT_EQ(c.last, last) << c.size << "/" << c.read;
    // With no chunks the sum would be negative, for example -1 * 50 + 0, so the rule applies only
    // from one chunk up. The wide type keeps a wrong result from overflowing in the check itself.
    if (chunks > 0) {
      EXPECT_EQ(static_cast<long long>(c.read), static_cast<long long>(chunks - 1) * chunk + last)
          << "the chunks cover exactly the bytes read: " << c.size << "/" << c.read;
    }
  }
}

// A launcher subclass written to the interface: the operations take argv
// as an array of texts, and Main reaches the overrides through the object.
class OverridingStage1 : public Stage1 {
 public:
  void ParseCmdLine(int argc, char** argv) override {
    // Printed before the base parser runs, because that call may end the process. Without
    // arguments argv[1] is the null entry, hence the test on argc.
    printf("PARSED %s\n", argc > 1 ? argv[1] : "");
    Stage1::ParseCmdLine(argc, argv);
  }
  // Does not call the base version; its line is missing from the expected output, which shows that
  // Main stops before this stage.
  void RunSecondStage(int argc, char** argv) override {
    printf("SECOND STAGE %d %s\n", argc, argv[0]);
  }
};

TEST(Stage1CmdLineTest, SubclassOverridesTakeArgvAsTextsAndMainRefusesWithoutDigests) {
  ChildResult r = RunInChild([]() {
    const std::vector<std::string> args = {"--unknown"};
    std::vector<char*> argv = Argv(args);
    // Held through a base pointer, so the "PARSED" line proves that Main dispatches virtually. The
    // object is not deleted because the process ends inside Main.
    Stage1* pStage1 = new OverridingStage1;
    pStage1->Main(0, 0, "tgz", static_cast<int>(argv.size() - 1), argv.data());
  });
  EXPECT_EQ(255, r.status) << r.err;
  EXPECT_EQ(
      "PARSED --unknown\n\nError: the installer package is damaged: its launcher record is not "
      "valid. Download it again.\n",
      r.out);
}

// Without a second stage to start, RunSecondStage warns (unless silent) and
// returns to its caller, which decides how the process ends: Main ends it
// with 255, a caller of its own goes on.
TEST(Stage1CmdLineTest, RunSecondStageReturnsWhenNoSecondStageStarts) {
  orvex_test::TempDir tmp("stage1-handover");
  orvex_test::MakeDirs(tmp.Sub("empty/ovsetup"));
  orvex_test::MakeDirs(tmp.Sub("none"));
  orvex_test::MakeDirs(tmp.Sub("unrunnable/ovsetup/Bin"));
  orvex_test::WriteFile(tmp.Sub("unrunnable/ovsetup/Bin/setup"), "not a program\n", 0644);
  static const struct {
    const char* dir;
    bool bSilent;
  } kCases[] = {{"empty", false}, {"none", false}, {"unrunnable", false}, {"empty", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + (c.bSilent ? ", silent" : ""));
    orvex_test::RunOptions opts;
    opts.cwd = tmp.Sub(c.dir);
    ChildResult r = RunInChild(
        [&]() {
          FlagProbe stage1;
          // Argv keeps pointers into the texts: they must outlive it.
          const std::vector<std::string> args =
              c.bSilent ? std::vector<std::string>{"-s", "4838"} : std::vector<std::string>{};
          std::vector<char*> argv = Argv(args);
          stage1.ParseCmdLine(static_cast<int>(argv.size() - 1), argv.data());
          stage1.RunSecondStage(static_cast<int>(argv.size() - 1), argv.data());
          printf("RETURNED\n");
        },
        opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(
        std::string(c.bSilent ? "" : "Warning: second stage installer not found!\n") + "RETURNED\n",
        r.out);
  }
}

}  // namespace
