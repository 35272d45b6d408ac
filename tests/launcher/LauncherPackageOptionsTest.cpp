// The package's own options, answered by the launcher without the kit and
// without the second stage: --package-info, --package-check,
// --package-list and --package-extract DIR, only as the first argument.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TarStream.h"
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

// A signed package names its signer's key id as ovpack info does, an
// unsigned one names nobody; neither is a check of the signature.
TEST_F(LauncherPackageOptionsTest, InfoNamesTheSignersKeyId) {
  ChildResult made = orvex_test::Ovpack({"keygen", "-o", tmp_.Sub("rel"), "--unencrypted"});
  ASSERT_EQ(0, made.status) << made.out << made.err;
  const std::string signedPkg =
      Build({"--payload", Tree(), "--tag", "tgz", "--sign", tmp_.Sub("rel.key")}, "signed");
  const std::string plainPkg = Build({"--payload", Tree(), "--tag", "tgz"}, "plain");
  const std::string run = RunDir("run");

  ChildResult info = orvex_test::Ovpack({"info", signedPkg});
  ASSERT_EQ(0, info.status) << info.err;
  const size_t nKey = info.out.find("Signed by:             key ");
  ASSERT_NE(std::string::npos, nKey) << info.out;
  const std::string keyId = info.out.substr(nKey + 27, info.out.find(' ', nKey + 27) - nKey - 27);
  ASSERT_NE(std::string::npos, made.out.find("Key id " + keyId + ":")) << made.out;

  ChildResult r = Run(signedPkg, {"--package-info"}, run);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Signed by:             key " + keyId + " ")) << r.out;
  r = Run(plainPkg, {"--package-info"}, run);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Signed by:             nobody (not signed)\n")) << r.out;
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
  static const std::vector<std::string> kArgs[] = {{"-s", "4838", "--package-info"},
                                                   {"-s", "4838", "--package-extract", "x"},
                                                   {"--package-infos"},
                                                   {"--package-extract-not"}};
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

// --package-extract gives the tree that ovpack extract gives, for every
// tag, into a directory it makes; nothing is left in the start directory,
// and the second stage never runs.
TEST_F(LauncherPackageOptionsTest, ExtractGivesWhatOvpackExtractGivesForEveryTag) {
  for (const char* tag : orvex_test::KnownTags()) {
    if (std::string(tag) == "tz" && orvex_test::RunShell("command -v uncompress").status != 0) {
      continue;
    }
    SCOPED_TRACE(tag);
    const std::string pkg = Build({"--payload", Tree(), "--tag", tag}, std::string("pkg-") + tag);
    const std::string run = RunDir(std::string("run-") + tag);
    const std::string dir = tmp_.Sub(std::string("out-") + tag);
    ChildResult r = Run(pkg, {"--package-extract", dir}, run);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("", r.out);
    const std::string ref = tmp_.Sub(std::string("ref-") + tag);
    ASSERT_EQ(0, orvex_test::Ovpack({"extract", "-q", pkg, ref}).status);
    ChildResult diff = orvex_test::RunShell("diff -r --no-dereference '" + ref + "' '" + dir + "'");
    EXPECT_EQ(0, diff.status) << diff.out << diff.err;
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "0777 less the umask of 022";
    EXPECT_EQ(std::vector<std::string>(), DirNames(run));
  }
}

// An untrusted package extracted as root: device nodes and FIFOs are left
// out, each named; files and directories keep their entries without the
// setuid and setgid bits.
TEST_F(LauncherPackageOptionsTest, ExtractLeavesOutWhatMustNeverBeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for whom tar makes device nodes";
  const std::string stream = orvex_test::TarStream()
                                 .Add("null", '3', 0, 0644, "", 1, 1)
                                 .Add("disk", '4', 0, 0644, "", 8, 0)
                                 .Add("fifo", '6')
                                 .File("suid", "x\n", 04755)
                                 .File("sgid", "x\n", 02755)
                                 .Add("shared/", '5', 0, 02775)
                                 .File("plain", "plain\n")
                                 .End()
                                 .bytes();
  WriteFile(tmp_.Sub("hostile.tar"), stream);
  ASSERT_EQ(0, orvex_test::RunShell("gzip -n '" + tmp_.Sub("hostile.tar") + "'").status);
  const std::string pkg = Assemble(tmp_.Sub("hostile.tar.gz"), "tgz", "", "hostile");
  const std::string dir = tmp_.Sub("out");
  ChildResult r = Run(pkg, {"--package-extract", dir}, RunDir("run"));
  EXPECT_EQ(0, r.status) << r.out;
  for (const char* line :
       {"left out null: a device node", "left out disk: a device node", "left out fifo: a FIFO"}) {
    EXPECT_NE(std::string::npos, r.out.find(std::string("\nWarning: ") + line + "\n")) << r.out;
  }
  EXPECT_EQ(
      "",
      orvex_test::RunShell("find '" + dir + "' ! -type f ! -type d ! -type l -o -perm /6000").out);
  EXPECT_EQ((std::vector<std::string>{"plain", "sgid", "shared", "suid"}), DirNames(dir));
  EXPECT_EQ("plain\n", ReadFile(dir + "/plain"));
}

// The target: one that another user made or can write to, a link, or one
// not empty, is refused before anything is written; a package damaged
// behind its first piece leaves nothing, a target made for it included.
TEST_F(LauncherPackageOptionsTest, ExtractTargetMustBeTheCallersAloneAndEmpty) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "tgz"}, "pkg");
  const std::string run = RunDir("run");
  const std::string full = RunDir("full");
  WriteFile(full + "/kept", "kept\n");
  const std::string open = RunDir("open");
  chmod(open.c_str(), 0777);
  const std::string link = tmp_.Sub("link");
  ASSERT_EQ(0, symlink(RunDir("linked").c_str(), link.c_str()));
  struct Case {
    std::string dir;
    const char* why;
  };
  std::vector<Case> cases = {{full, "the directory is not empty"},
                             {open, "others can write to the directory"},
                             {link, "not a directory"},
                             {link + "/", "not a directory"}};
  if (orvex_test::CanActAsNobody()) {
    const std::string theirs = RunDir("theirs");
    ASSERT_EQ(0, chown(theirs.c_str(), orvex_test::NobodyUid(), 0));
    cases.push_back({theirs, "the directory belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ChildResult r = Run(pkg, {"--package-extract", c.dir}, run);
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_EQ("\nError: cannot extract into " + c.dir + ": " + c.why + "\n", r.out);
    EXPECT_EQ(std::vector<std::string>(), DirNames(run));
  }
  EXPECT_EQ(std::vector<std::string>{"kept"}, DirNames(full));
  EXPECT_EQ(std::vector<std::string>(), DirNames(open));
  EXPECT_EQ(std::vector<std::string>(), DirNames(tmp_.Sub("linked")));

  // Damaged in its second piece: found only while it is unpacked.
  const std::string big = tmp_.Sub("big");
  orvex_test::MakeRecordingTree(big);
  WriteFile(big + "/noise.bin", orvex_test::Incompressible(3 << 20));
  const std::string whole = Build({"--payload", big, "--tag", "tgz"}, "whole");
  std::string bytes = ReadFile(whole);
  bytes[bytes.size() - 100] = static_cast<char>(bytes[bytes.size() - 100] ^ 0x01);
  WriteFile(tmp_.Sub("damaged"), bytes, 0755);
  const std::string made = tmp_.Sub("made");
  ChildResult r = Run(tmp_.Sub("damaged"), {"--package-extract", made}, run);
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_FALSE(PathExists(made));
  EXPECT_EQ(std::vector<std::string>(), DirNames(run));
}

}  // namespace
