// The man page ovpack.1 against the program: the commands that "ovpack
// --help" lists, the options that each "ovpack COMMAND --help" lists and the
// exit statuses must be those the page describes, no more and no fewer.
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_OVPACK
#error "ORVEX_OVPACK must name the ovpack program"
#endif
#ifndef ORVEX_MANPAGE
#error "ORVEX_MANPAGE must name the source of the man page ovpack.1"
#endif

namespace {

using orvex_test::ChildResult;
using orvex_test::ReadFile;
using orvex_test::RunProgram;

using Names = std::set<std::string>;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every option name (-x, --name) in a piece of text.
Names OptionNames(const std::string& text) {
  static const std::regex kOption("(^|[\\s,(\\[|])(--?[A-Za-z0-9][A-Za-z0-9-]*)");
  Names names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[2]);
  }
  return names;
}

// --- The help texts -------------------------------------------------------

std::string Help(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORVEX_OVPACK};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildResult r = RunProgram(argv);
  EXPECT_EQ(r.status, 0) << "ovpack " << args[0] << " ...: " << r.err;
  return r.out;
}

// The commands of the "Commands:" list of the general help: "  name  text".
Names HelpCommands(const std::string& help) {
  Names names;
  bool inList = false;
  for (const std::string& line : Lines(help)) {
    if (line == "Commands:") {
      inList = true;
    } else if (inList && line.empty()) {
      inList = false;
    } else if (inList) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      if (!name.empty()) names.insert(name);
    }
  }
  return names;
}

// The options a help text lists: those of its usage lines ("Usage: ovpack
// list FILE [--quiet]" and the lines indented under it) and of its lines that
// begin, after a short indent, with an option ("  -o, --output FILE  the
// package to write"). The far-indented continuation lines of a description
// are not option lines.
Names HelpOptions(const std::string& help) {
  static const std::regex kOptionLine("^ {1,4}(-[^ ,]*(, -[^ ,]*)*)");
  Names names;
  bool inUsage = false;
  for (const std::string& line : Lines(help)) {
    if (line.rfind("Usage:", 0) == 0) {
      inUsage = true;
    } else if (line.empty()) {
      inUsage = false;
    }
    Names some;
    std::smatch m;
    if (inUsage) {
      some = OptionNames(line);
    } else if (std::regex_search(line, m, kOptionLine)) {
      some = OptionNames(m[1]);
    }
    names.insert(some.begin(), some.end());
  }
  return names;
}

// The numbers of the "Exit statuses: 0 done, 1 ..." sentence.
Names HelpStatuses(const std::string& help) {
  Names numbers;
  size_t at = help.find("Exit statuses:");
  if (at == std::string::npos) return numbers;
  const std::string rest = help.substr(at, help.find("\n\n", at) - at);
  static const std::regex kNumber("\\b([0-9]+)\\b");
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), kNumber);
       it != std::sregex_iterator(); ++it) {
    numbers.insert((*it)[1]);
  }
  return numbers;
}

// --- The man page ---------------------------------------------------------

// A man page read as sections (.SH) and, within them, blocks (.SS), each
// holding the tags of its .TP and .TQ entries as plain text.
struct ManPage {
  struct Block {
    std::string name;
    std::vector<std::string> tags;
  };
  struct Section {
    std::string name;
    std::vector<Block> blocks;  // the first block has no name: before any .SS
  };
  std::vector<Section> sections;

  const Section* Find(const std::string& name) const {
    for (const Section& s : sections) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
};

// One line of roff as the reader sees it: macro name, font escapes, quotes
// and the minus escape taken out.
std::string PlainText(std::string line) {
  static const std::regex kMacro("^\\.[A-Za-z]+\\s*");
  static const std::regex kFont("\\\\f[BIRP]");
  line = std::regex_replace(line, kMacro, "");
  line = std::regex_replace(line, kFont, "");
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
      out += '-';
      ++i;
    } else if (line[i] != '"') {
      out += line[i];
    }
  }
  return out;
}

ManPage ReadManPage(const std::string& source) {
  ManPage page;
  bool tagNext = false;
  for (const std::string& line : Lines(source)) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    if (line.rfind(".SH", 0) == 0) {
      page.sections.push_back({PlainText(line), {ManPage::Block()}});
      tagNext = false;
      continue;
    }
    if (page.sections.empty()) continue;
    ManPage::Section& section = page.sections.back();
    if (line.rfind(".SS", 0) == 0) {
      section.blocks.push_back({PlainText(line), {}});
      tagNext = false;
    } else if (line == ".TP" || line == ".TQ") {
      tagNext = true;
    } else if (tagNext) {
      section.blocks.back().tags.push_back(PlainText(line));
      tagNext = false;
    }
  }
  return page;
}

Names BlockOptions(const ManPage::Block& block) {
  Names names;
  for (const std::string& tag : block.tags) {
    Names some = OptionNames(tag);
    names.insert(some.begin(), some.end());
  }
  return names;
}

std::string Listed(const Names& names) {
  std::string s;
  for (const std::string& n : names) s += " " + n;
  return s.empty() ? " (none)" : s;
}

// Fails, naming each side's extras, unless what the help lists is on the
// page and what the page lists is in the help (listed, or named in its text:
// "--quiet (-q) leaves it out").
void ExpectSame(const Names& help, const Names& helpMentions, const Names& man,
                const std::string& what) {
  Names onlyHelp, onlyMan;
  for (const std::string& n : help) {
    if (!man.count(n)) onlyHelp.insert(n);
  }
  for (const std::string& n : man) {
    if (!helpMentions.count(n)) onlyMan.insert(n);
  }
  EXPECT_TRUE(onlyHelp.empty()) << what
                                << ": in --help, missing from ovpack.1:" << Listed(onlyHelp);
  EXPECT_TRUE(onlyMan.empty()) << what << ": in ovpack.1, not in --help:" << Listed(onlyMan);
}

void ExpectSame(const Names& help, const Names& man, const std::string& what) {
  ExpectSame(help, help, man, what);
}

class OvpackManPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string source = ReadFile(ORVEX_MANPAGE);
    ASSERT_FALSE(source.empty()) << "cannot read " << ORVEX_MANPAGE;
    page_ = ReadManPage(source);
    commands_ = page_.Find("COMMANDS");
    ASSERT_NE(commands_, nullptr) << "ovpack.1 has no COMMANDS section";
  }

  const ManPage::Block* Command(const std::string& name) const {
    for (const ManPage::Block& b : commands_->blocks) {
      if (b.name == name) return &b;
    }
    return nullptr;
  }

  ManPage page_;
  const ManPage::Section* commands_ = nullptr;
};

TEST_F(OvpackManPageTest, DescribesEveryCommandOfTheHelpAndNoOther) {
  Names man;
  for (const ManPage::Block& b : commands_->blocks) {
    if (!b.name.empty()) man.insert(b.name);
  }
  const Names help = HelpCommands(Help({"--help"}));
  ASSERT_FALSE(help.empty()) << "no Commands: list in ovpack --help";
  ExpectSame(help, man, "commands");
}

// The general options (before any command) are the page's OPTIONS section,
// which may be missing while the general help lists none.
TEST_F(OvpackManPageTest, DescribesTheGeneralOptionsOfTheHelp) {
  Names man;
  if (const ManPage::Section* options = page_.Find("OPTIONS")) {
    for (const ManPage::Block& b : options->blocks) {
      Names some = BlockOptions(b);
      man.insert(some.begin(), some.end());
    }
  }
  const std::string help = Help({"--help"});
  ExpectSame(HelpOptions(help), OptionNames(help), man, "general options");
}

TEST_F(OvpackManPageTest, DescribesEachCommandsOptionsAsItsHelpDoes) {
  const Names commands = HelpCommands(Help({"--help"}));
  for (const std::string& command : commands) {
    SCOPED_TRACE("ovpack " + command);
    const ManPage::Block* block = Command(command);
    if (block == nullptr) continue;  // reported by the commands case
    const std::string help = Help({command, "--help"});
    ExpectSame(HelpOptions(help), OptionNames(help), BlockOptions(*block), "options of " + command);
  }
}

TEST_F(OvpackManPageTest, DescribesTheExitStatusesOfTheHelp) {
  const ManPage::Section* statuses = page_.Find("EXIT STATUS");
  ASSERT_NE(statuses, nullptr) << "ovpack.1 has no EXIT STATUS section";
  Names man;
  for (const std::string& tag : statuses->blocks.front().tags) man.insert(tag);
  const Names help = HelpStatuses(Help({"--help"}));
  ASSERT_FALSE(help.empty()) << "no exit statuses in ovpack --help";
  ExpectSame(help, man, "exit statuses");
}

// The page renders without a complaint of the formatter (what man shows is
// what was written), where groff is installed.
TEST_F(OvpackManPageTest, RendersWithoutFormatterWarnings) {
  if (access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "no groff here";
  ChildResult r = RunProgram({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", ORVEX_MANPAGE});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// The parsers themselves, on a page and help texts that disagree, so that a
// drift is caught and not read as agreement.
TEST(OvpackManPageParsers, SeeOptionsCommandsAndStatusesThatDiffer) {
  const std::string help =
      "Usage: x build [--fast] [--jobs N]\n"
      "               -o FILE\n"
      "\n"
      "  --fast         go fast; see also --slow\n"
      "                 -q is not an option line here\n"
      "  -o, --output FILE  the file\n";
  EXPECT_EQ(HelpOptions(help), (Names{"--fast", "--jobs", "-o", "--output"}));
  EXPECT_EQ(
      HelpOptions("Usage: x list FILE [--quiet]\n\nA progress line; --quiet (-q) leaves it out.\n"),
      (Names{"--quiet"}));

  const std::string general =
      "Commands:\n"
      "  build    make one\n"
      "  verify   check one\n"
      "\n"
      "Exit statuses: 0 done, 1 failed,\n2 bad command line.\n";
  EXPECT_EQ(HelpCommands(general), (Names{"build", "verify"}));
  EXPECT_EQ(HelpStatuses(general), (Names{"0", "1", "2"}));

  const ManPage page = ReadManPage(
      ".\\\" .SS ignored\n"
      ".SH COMMANDS\n"
      ".SS build\n"
      "Makes one.\n"
      ".TP\n"
      ".BI \\-\\-fast\n"
      "Go fast; not \\-\\-slow.\n"
      ".TP\n"
      ".BR \\-o \", \" \\-\\-output \" \\fIFILE\\fR\"\n"
      ".TQ\n"
      ".B \\-\\-out\n"
      "The file.\n"
      ".SS info\n"
      ".SH \"EXIT STATUS\"\n"
      ".TP\n"
      ".B 0\n"
      "Done.\n");
  ASSERT_NE(page.Find("COMMANDS"), nullptr);
  ASSERT_NE(page.Find("EXIT STATUS"), nullptr);
  const auto& blocks = page.Find("COMMANDS")->blocks;
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].name, "build");
  EXPECT_EQ(BlockOptions(blocks[1]), (Names{"--fast", "-o", "--output", "--out"}));
  EXPECT_EQ(blocks[2].name, "info");
  EXPECT_TRUE(BlockOptions(blocks[2]).empty());
  EXPECT_EQ(page.Find("EXIT STATUS")->blocks.front().tags, std::vector<std::string>{"0"});
}

// Each direction of a drift fails, and an option that the help names only in
// its text counts as the help's.
TEST(OvpackManPageParsers, ReportOptionsMissingOnEitherSide) {
  EXPECT_NONFATAL_FAILURE(ExpectSame(Names{"--fast", "--jobs"}, Names{"--fast"}, "build"),
                          "in --help, missing from ovpack.1: --jobs");
  EXPECT_NONFATAL_FAILURE(ExpectSame(Names{"--fast"}, Names{"--fast", "--slow"}, "build"),
                          "in ovpack.1, not in --help: --slow");
  ExpectSame(Names{"--quiet"}, Names{"--quiet", "-q"}, Names{"--quiet", "-q"}, "list");
}

}  // namespace
