// The package's own options, answered by the launcher without the kit and
// without the second stage: --package-info, --package-check and
// --package-list, only as the first argument.
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::DirNames;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::WriteFile;

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class LauncherPackageOptionsTest : public orvex_test::LauncherFixture {};

// For each tag: the facts of the record, "intact", and the names that
// ovpack list gives; nothing is left in the start directory and the second
// stage never runs.
TEST_F(LauncherPackageOptionsTest, InfoCheckAndListAnswerForEveryTag) {
  for (const char* tag : orvex_test::KnownTags()) {
    if (std::string(tag) == "tz" && orvex_test::RunShell("command -v uncompress").status != 0) {
      continue;
    }
    SCOPED_TRACE(tag);
    const std::string pkg = Build({"--payload", Tree(), "--tag", tag}, std::string("pkg-") + tag);
    const std::string run = RunDir(std::string("run-") + tag);

    ChildResult r = Run(pkg, {"--package-info"}, run);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Tag:                   " + std::string(tag) + "\n"))
        << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Archive:               " + std::to_string(ArchiveSize(pkg)) + " bytes\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Product:               Orvex Server\n")) << r.out;

    r = Run(pkg, {"--package-check"}, run);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(pkg + ": intact\n", r.out);

    r = Run(pkg, {"--package-list"}, run);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    ChildResult listed = orvex_test::Ovpack({"list", pkg});
    ASSERT_EQ(0, listed.status) << listed.err;
    EXPECT_EQ(SortedLines(listed.out), SortedLines(r.out));

    EXPECT_EQ(std::vector<std::string>(), DirNames(run)) << "nothing is left, nothing ran";
  }
}

// A package damaged in its last piece, or cut short: --package-check says
// so with 3, as ovpack verify does, and so does --package-list, which
// leaves nothing behind either.
TEST_F(LauncherPackageOptionsTest, DamagedOrShortPackageIsNamedDamagedWith3) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  std::string bytes = ReadFile(pkg);
  const std::string flipped = tmp_.Sub("flipped");
  bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x01);
  WriteFile(flipped, bytes, 0755);
  const std::string shorter = tmp_.Sub("shorter");
  WriteFile(shorter, ReadFile(pkg).substr(0, bytes.size() - 100), 0755);
  static const struct {
    const std::string* pkg;
    const char* why;
  } kCases[] = {
      {&flipped,
       "\nError: the installer package is damaged: its payload archive does not match the SHA-256 "
       "digest recorded in it. Download it again.\n"},
      {&shorter, "\nError: the installer package is incomplete (cut short)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(*c.pkg);
    const std::string run = RunDir("run-" + c.pkg->substr(c.pkg->rfind('/') + 1));
    for (const char* option : {"--package-check", "--package-list"}) {
      ChildResult r = Run(*c.pkg, {option}, run);
      EXPECT_EQ(3, r.status) << option << ": " << r.out;
      EXPECT_NE(std::string::npos, r.out.find(c.why)) << option << ": " << r.out;
      EXPECT_EQ(std::vector<std::string>(), DirNames(run)) << option;
    }
  }
}

// Only the first argument is the package's own: anywhere else, and any
// other "--package-" word, goes on to the second stage as it stands.
TEST_F(LauncherPackageOptionsTest, OnlyTheFirstArgumentIsThePackagesOwn) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "tgz"}, "pkg");
  static const std::vector<std::string> kArgs[] = {
      {"-s", "4838", "--package-info"}, {"--package-infos"}, {"--package-extract-not"}};
  int n = 0;
  for (const auto& args : kArgs) {
    SCOPED_TRACE(args[0]);
    const std::string run = RunDir("run" + std::to_string(n++));
    ChildResult r = Run(pkg, args, run);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
    EXPECT_NE(std::string::npos, ReadFile(run + "/stage2.txt").find("[" + args.back() + "]"));
  }
}

}  // namespace
