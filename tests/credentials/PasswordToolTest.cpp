// PasswordTool: the password check, random passwords and the password file
// written into a real database directory.
#include "credentials/PasswordTool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "tests/support/TempDir.h"

namespace {

using orvex_test::MakeDirs;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// The letters a to z without l (25) and the digits 2 to 9 (8). The tests below rely on the count
// of 33, both for membership and for the expected frequency of each character.
const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyz23456789";  // 33 characters

// Null and empty are the refused passwords here; a single blank already passes. The user name has
// no say in the result, be it null or empty.
TEST(PasswordToolTest, PasswordIsOK) {
  EXPECT_EQ(PasswordTool::PasswordIsOK("admin", nullptr), 0);
  EXPECT_EQ(PasswordTool::PasswordIsOK("admin", ""), 0);
  EXPECT_EQ(PasswordTool::PasswordIsOK("admin", "x"), 1);
  EXPECT_EQ(PasswordTool::PasswordIsOK(nullptr, " "), 1);
  EXPECT_EQ(PasswordTool::PasswordIsOK("", "long password"), 1);
}

// A name is refused when it is null, empty, exactly "." or "..", or holds a slash anywhere. Dots
// are otherwise fine, so "..." and "x.." pass.
TEST(PasswordToolTest, UserNameIsOK) {
  static const struct {
    const char* user;
    int ok;
  } cases[] = {
      {nullptr, 0}, {"", 0},      {".", 0},   {"..", 0},      {"a/b", 0}, {"/", 0},
      {"../x", 0},  {"admin", 1}, {"...", 1}, {".hidden", 1}, {"a b", 1}, {"x..", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordTool::UserNameIsOK(c.user), c.ok) << (c.user ? c.user : "(null)");
  }
}

TEST(PasswordToolTest, RandomPasswordsUseTheAlphabetOnly) {
  const std::string alphabet = kAlphabet;
  ASSERT_EQ(alphabet.size(), 33u);
  // 2000 passwords of 6 characters give 12000 draws, about 364 for each of the 33 characters, so
  // one missing from the set means it cannot be drawn, not bad luck.
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    char* pw = PasswordTool::GenerateRandomPassword();
    // Must be an ASSERT: the loop below indexes six characters and would run past a shorter
    // string.
    ASSERT_EQ(strlen(pw), 6u) << pw;
    for (int k = 0; k < 6; ++k) {
      ASSERT_NE(alphabet.find(pw[k]), std::string::npos) << "'" << pw[k] << "' in " << pw;
      seen.insert(pw[k]);
    }
    // The caller owns the returned array and frees it with delete[].
    delete[] pw;
  }
  EXPECT_EQ(seen.size(), 33u);  // every character turns up; '0', '1', 'l' never
  EXPECT_EQ(seen.count('0') + seen.count('1') + seen.count('l'), 0u);
}

TEST(PasswordToolTest, RandomCharactersAreEvenlySpread) {
  int counts[128] = {0};
  const int draws = 33 * 3000;
  for (int i = 0; i < draws; ++i) {
    counts[static_cast<unsigned char>(PasswordTool::GenerateRandomPasswordChar())]++;
  }
  for (const char* p = kAlphabet; *p; ++p) {
    // 3000 expected each; five standard deviations (about 270) either way.
    EXPECT_GT(counts[static_cast<int>(*p)], 2700) << *p;
    EXPECT_LT(counts[static_cast<int>(*p)], 3300) << *p;
  }
}

// Passwords come from the system's generator, not from random(): seeding
// random() the same way twice does not repeat them, and drawing them does
// not move random()'s sequence, which a concrete installer may draw from.
TEST(PasswordToolTest, RandomPasswordsDoNotFollowFromTheSeedOfRandom) {
  std::string runs[2];
  for (std::string& run : runs) {
    srandom(4838);
    for (int i = 0; i < 4; ++i) {
      char* pw = PasswordTool::GenerateRandomPassword();
      ASSERT_NE(pw, nullptr);
      run += pw;
      delete[] pw;
    }
    // The first value after seeding, provided the four passwords took nothing from random().
    // Seeding again and drawing once gives that first value for comparison.
    long next = random();
    srandom(4838);
    EXPECT_EQ(next, random());
  }
  // Each run holds 24 characters, so two equal runs by chance are out of the question.
  EXPECT_NE(runs[0], runs[1]);
}

// Gives each test a directory of its own with db/users already in place, since
// AddPasswordFileEntry does not create it. Db() is what the tests pass in, UserFile() is where the
// entry must then appear.
class PasswordFileTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeDirs(dir_.Sub("db/users")); }
  std::string Db() const { return dir_.Sub("db"); }
  std::string UserFile(const std::string& user) const { return dir_.Sub("db/users/" + user); }
  TempDir dir_{"pwfile"};
};

TEST_F(PasswordFileTest, PlainAndDigestEntries) {
  static const struct {
    const char* realm;
    const char* content;
  } cases[] = {
      {nullptr, "s3cret pw;*;1\n"},
      {"", "s3cret pw;*;1\n"},
      // MD5("admin:Orvex Admin:s3cret pw")
      {"Orvex Admin", "c6e5738703947c4ed2cdf2c95395c30c;*;1\n"},
  };
  // The cases share one user file, so the second and third also replace the entry before them. A
  // null or empty realm stores the password as it is; a realm stores the digest instead.
  for (const auto& c : cases) {
    const std::string want = c.content;
    ASSERT_EQ(PasswordTool::AddPasswordFileEntry(Db().c_str(), "admin", "s3cret pw", c.realm), 0);
    EXPECT_EQ(ReadFile(UserFile("admin")), want) << (c.realm ? c.realm : "(null)");
    struct stat st;
    // lstat, not stat, so that a link left in place would be reported as a link.
    ASSERT_EQ(lstat(UserFile("admin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(PasswordFileTest, ReplacesAnExistingFile) {
  // The old content is longer than the new, so an overwrite without truncation would leave a
  // visible rest.
  WriteFile(UserFile("op"), "old-entry;*;1\nsecond line that must go\n", 0644);
  ASSERT_EQ(PasswordTool::AddPasswordFileEntry(Db().c_str(), "op", "new", nullptr), 0);
  EXPECT_EQ(ReadFile(UserFile("op")), "new;*;1\n");
  struct stat st;
  ASSERT_EQ(lstat(UserFile("op").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // not the old file's mode
}

TEST_F(PasswordFileTest, PlantedLinkIsReplacedAndItsTargetUntouched) {
  const std::string target = dir_.Sub("elsewhere");
  WriteFile(target, "precious\n", 0644);
  ASSERT_EQ(symlink(target.c_str(), UserFile("admin").c_str()), 0);
  ASSERT_EQ(PasswordTool::AddPasswordFileEntry(Db().c_str(), "admin", "pw", nullptr), 0);
  // Had the write followed the link, the entry would have landed here.
  EXPECT_EQ(ReadFile(target), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(UserFile("admin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(UserFile("admin")), "pw;*;1\n");

  // A dangling link is no way out either.
  const std::string nowhere = dir_.Sub("created-through-link");
  // Opening a dangling link for creation would make its target, so the target's absence shows that
  // the link was not followed.
  ASSERT_EQ(symlink(nowhere.c_str(), UserFile("guest").c_str()), 0);
  ASSERT_EQ(PasswordTool::AddPasswordFileEntry(Db().c_str(), "guest", "pw", nullptr), 0);
  EXPECT_FALSE(PathExists(nowhere));
  EXPECT_EQ(ReadFile(UserFile("guest")), "pw;*;1\n");
}

TEST_F(PasswordFileTest, MissingUsersDirectory) {
  const std::string bare = dir_.Sub("bare");
  MakeDirs(bare);
  EXPECT_EQ(PasswordTool::AddPasswordFileEntry(bare.c_str(), "admin", "pw", nullptr), -1);
  EXPECT_FALSE(PathExists(bare + "/users"));
  EXPECT_FALSE(PathExists(bare + "/users/admin"));
}

TEST_F(PasswordFileTest, RefusesNamesThatLeaveTheUsersDirectory) {
  // Files a bad name could reach, each planted so that its loss would show.
  WriteFile(dir_.Sub("db/victim"), "keep\n");
  WriteFile(dir_.Sub("db/users/.keep"), "keep\n");
  // Joined to the users directory, "" and "." name that directory itself, ".." its parent, and
  // "../victim" the file planted there.
  static const char* const names[] = {"", ".", "..", "../victim", "sub/x", "/abs"};
  for (const char* name : names) {
    EXPECT_EQ(PasswordTool::AddPasswordFileEntry(Db().c_str(), name, "pw", nullptr), -1)
        << "'" << name << "'";
  }
  EXPECT_EQ(ReadFile(dir_.Sub("db/victim")), "keep\n");
  EXPECT_EQ(ReadFile(dir_.Sub("db/users/.keep")), "keep\n");
  struct stat st;
  ASSERT_EQ(lstat(dir_.Sub("db/users").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
