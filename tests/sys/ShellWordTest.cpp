#include <string>

#include <gtest/gtest.h>

#include "sys/ShellWord.h"
#include "tests/support/ChildProcess.h"

namespace {

using orvex_test::RunShell;

// What the shell makes of the quoted word must be the text itself, one
// argument, whatever characters it holds.
TEST(ShellWordTest, TheShellGetsBackExactlyTheText) {
  static const char* const cases[] = {
      "",        "plain",        "with blank", "it's",    "''",      "a'b'c",
      "$HOME",   "$(echo no)",   "`id`",       "a;b",     "a|b&c",   "*",
      "-rf",     "tab\there",    "new\nline",  "back\\slash", "\"dq\"", "!bang",
  };
  for (const char* text : cases) {
    std::string word = ShellWord::Quote(text);
    orvex_test::ChildResult r = RunShell("printf '%s|' " + word);
    EXPECT_EQ(0, r.status) << text;
    EXPECT_EQ(std::string(text) + "|", r.out) << "text [" << text << "] quoted as " << word;
  }
}

TEST(ShellWordTest, QuotesAreClosedEscapedAndReopened) {
  EXPECT_EQ("'it'\\''s'", ShellWord::Quote("it's"));
  EXPECT_EQ("''", ShellWord::Quote(""));
}

}  // namespace
