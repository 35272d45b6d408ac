/*
 * Checks the names, build data, banner and help text that the server and its installer show. Fixed
 * names are compared with literals, while values that change with the build are matched against a
 * pattern and then against one another, so a new build number or date needs no change here. The
 * banner is put together from the version string, and the help text is split into lines whose
 * columns are then checked.
 */
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/ServerInstaller.h"
#include "version/PackageInfo.h"
#include "version/ServerVersion.h"

namespace {

// getline yields no extra line after a final newline, so "a\n\nb\n" gives three lines, "a", "" and
// "b", and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(ServerVersionTest, NamesAreTheProductsOwn) {
  EXPECT_STREQ("Orvex Server", ServerVersion::ProductName());
  EXPECT_STREQ("(Larkspur)", ServerVersion::ReleaseName());
  EXPECT_EQ(std::string(ServerVersion::ProductName()) + " " + ServerVersion::ReleaseName(),
            ServerVersion::FullProductName());
  EXPECT_STREQ("medserver", ServerVersion::ExecutableName());
  EXPECT_STREQ("TARVER_MAJOR_VERSION", ServerVersion::MajorString());
  EXPECT_STREQ("TARVER_MINOR_VERSION", ServerVersion::MinorString());
}

TEST(ServerVersionTest, BuildDataHaveTheirFormsAndAgree) {
  std::smatch m;
  std::string version = ServerVersion::VersionString();
  // m keeps iterators into version, so the string has to be a variable that outlives the reads of
  // m below.
  ASSERT_TRUE(std::regex_match(version, m, std::regex(R"((\d+)\.(\d+)\.\d+\.\d+)"))) << version;
  EXPECT_EQ(std::stoi(m[1]), ServerVersion::MajorVersion());
  EXPECT_EQ(std::stoi(m[2]), ServerVersion::MinorVersion());
  EXPECT_EQ(std::string(m[1]) + "." + std::string(m[2]), ServerVersion::MajorMinorString());
  EXPECT_EQ(ServerVersion::MajorMinorString(), ServerVersion::MajorMinorString());

  EXPECT_EQ("(Build " + std::to_string(ServerVersion::BuildID()) + "/" +
                std::to_string(ServerVersion::BuildTagID()) + ")",
            ServerVersion::BuildName());

  std::string stamp = ServerVersion::BuildTimestamp();
  ASSERT_TRUE(std::regex_match(
      stamp, m, std::regex(R"((\d{4})/(\d{2})/(\d{2}) \d{2}:\d{2}:\d{2})")))
      << stamp;
  // The tag writes the date as month, day and two-digit year: 2031/04/09 becomes 040931.
  std::string date6 = std::string(m[2]) + std::string(m[3]) + std::string(m[1]).substr(2);
  std::string tag = ServerVersion::BuildTag();
  EXPECT_TRUE(std::regex_match(tag, std::regex(R"([A-Za-z0-9_.]+-\d{6}-\d+)"))) << tag;
  // The pattern allows no hyphen before the date, so the first one found begins the part to
  // compare.
  EXPECT_EQ("-" + date6 + "-" + std::to_string(ServerVersion::BuildTagID()),
            tag.substr(tag.find('-')))
      << tag;

  EXPECT_STRNE("", ServerVersion::Branch());
  std::string platform = ServerVersion::Platform();
  EXPECT_TRUE(std::regex_match(platform, std::regex(R"(linux-[^-]+-(i386|x86_64))"))) << platform;
  // The architecture follows the pointer size of this test program: 4 bytes mean i386.
  EXPECT_EQ(sizeof(void*) == 4 ? "i386" : "x86_64", platform.substr(platform.rfind('-') + 1));
}

TEST(PackageInfoTest, VersionStringAndBannerAreBuiltOnce) {
  EXPECT_STREQ(ServerVersion::ProductName(), PackageInfo::Name());
  std::string expected = std::string("Orvex Server (Larkspur) (") + ServerVersion::VersionString() + ")";
  EXPECT_EQ(expected, PackageInfo::VersionString());
  EXPECT_EQ(PackageInfo::VersionString(), PackageInfo::VersionString());

  EXPECT_EQ("\n" + expected + " Installer", ServerInstaller::VersionBanner());
  EXPECT_EQ(ServerInstaller::VersionBanner(), ServerInstaller::VersionBanner());
}

TEST(PackageInfoTest, HelpTextIsTheSeventeenLines) {
  const std::string help = PackageInfo::CommandLineHelpString();
  ASSERT_EQ('\n', help.back());
  std::vector<std::string> lines = Lines(help);
  ASSERT_EQ(17u, lines.size());
  EXPECT_EQ("-v          --version                   Print version number and exit", lines[0]);
  EXPECT_EQ("-cfg <file>                             Read Installer config file <file>", lines[4]);
  EXPECT_EQ("", lines[5]);
  EXPECT_EQ("    MMSPort={port}      EncoderUserID={user} LoggingStyle={style}", lines[13]);
  EXPECT_EQ("    BackupOldFiles={0/1}", lines[16]);

  // Columns: options at 0 and 12, descriptions at 40; key names at 4, 24, 45.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ('-', lines[i][0]) << i;
    EXPECT_NE(' ', lines[i][40]) << i;
    // A blank at 39 and text at 40 pin the start of the description to exactly that column.
    EXPECT_EQ(' ', lines[i][39]) << i;
  }
  for (int i = 1; i < 4; ++i) EXPECT_EQ('-', lines[i][12]) << i;
  for (int i = 9; i < 14; ++i) {
    EXPECT_EQ("    ", lines[i].substr(0, 4)) << i;
    EXPECT_NE(' ', lines[i][4]) << i;
    EXPECT_NE(' ', lines[i][24]) << i;
    EXPECT_EQ(' ', lines[i][23]) << i;
    EXPECT_NE(' ', lines[i][45]) << i;
    EXPECT_EQ(' ', lines[i][44]) << i;
  }
  int empty = 0;
  for (const auto& l : lines) {
    if (l.empty()) ++empty;
    if (!l.empty()) {
      EXPECT_NE(' ', l.back()) << l;
    }
  }
  // The one empty line is then lines[5], checked above.
  EXPECT_EQ(1, empty);
}

}  // namespace
