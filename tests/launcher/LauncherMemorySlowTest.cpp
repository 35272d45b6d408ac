// Packages with archives of hundreds of megabytes run with the launcher's
// address space limited far below the archive's size: the launcher streams
// the archive from its file. The archives (tests/support/large-archive.py)
// are made sparse wherever their format allows (runs of zeros a tar skips
// as a volume label, a gzip of stored blocks, a zip behind a hole), so that
// they are quick to make and take little disk; only the "tz" archive, whose
// compression would shrink zeros, holds random bytes.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::ExpectedDots;
using orvex_test::ExtractingLine;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunShell;
using orvex_test::WriteFile;

const long long kArchiveBytes = 300000000;

class LauncherMemorySlowTest : public orvex_test::LauncherFixture {
 protected:
  // Runs sh -c command in the temporary directory, where "make" stands
  // for the archive maker and "setup.sh" is the second stage; fails the
  // test when it fails.
  void Make(const std::string& command) {
    if (!PathExists(tmp_.Sub("setup.sh"))) WriteFile(tmp_.Sub("setup.sh"), "echo STAGE2\n");
    RunOptions opts;
    opts.cwd = tmp_.path();
    ChildResult r =
        RunShell("make() { python3 '" ORVEX_LARGE_ARCHIVE "' \"$@\"; }; " + command, opts);
    ASSERT_EQ(0, r.status) << command << "\n" << r.err;
  }

  // Runs the package at pkg in a fresh directory with the address space
  // limited to nLimitKiB (soft and hard) and expects a complete run.
  void RunLimited(const std::string& pkg, int nLimitKiB, const std::string& name) {
    const std::string run = RunDir(name);
    RunOptions opts;
    opts.cwd = run;
    ChildResult r =
        RunShell("ulimit -v " + std::to_string(nLimitKiB) + " && exec '" + pkg + "'", opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out) << r.err;
    EXPECT_TRUE(PathExists(run + "/ovsetup/Bin/setup.sh"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }

  // A decompressor image that passes the tar through (for the tags whose
  // image is run with "-dc", bz2 and zst): the volume label then reaches
  // tar as it is.
  std::string PassThrough() {
    const std::string path = tmp_.Sub("pass-through");
    WriteFile(path, "#!/bin/sh\nexec cat\n", 0755);
    return ReadFile(path);
  }
};

// The sanitizers' shadow memory does not fit a limited address space.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers need more address space"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST_F(LauncherMemorySlowTest, ArchiveOf300MBRunsIn160MiBOfAddressSpaceForEveryTag) {
  SKIP_UNDER_SANITIZERS();
  const std::string n = std::to_string(kArchiveBytes);
  Make("make tar zeros " + n + " Bin/setup.sh setup.sh zeros.tar");
  Make(
      "make tar random 250000000 Bin/setup.sh setup.sh random.tar && "
      "compress -c random.tar > big.tz && rm random.tar");
  Make("make gzip zeros.tar big.tgz");
  Make("make zip " + n + " Bin/setup.sh setup.sh big.zip");
  const std::string unzip = RunShell("command -v unzip | tr -d '\\n'").out;
  const struct {
    const char* tag;
    const char* archive;
    std::string image;
  } kCases[] = {
      {"bz2", "zeros.tar", PassThrough()},
      {"tgz", "big.tgz", ""},
      {"tz", "big.tz", ""},
      {"zip", "big.zip", ReadFile(unzip)},
      {"zst", "zeros.tar", PassThrough()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    const std::string pkg = tmp_.Sub(std::string("pkg-") + c.tag);
    ASSERT_TRUE(orvex_test::AssembleSparsePackage(ORVEX_LAUNCHER_TEMPLATE, c.image,
                                                  tmp_.Sub(c.archive), c.tag, pkg));
    ASSERT_GE(ArchiveSize(pkg), kArchiveBytes);
    if (std::string(c.tag) == "zip") {
      // unzip reports its archive's listing on standard output.
      const std::string run = RunDir("run-zip");
      RunOptions opts;
      opts.cwd = run;
      ChildResult r = RunShell("ulimit -v 163840 && exec '" + pkg + "'", opts);
      EXPECT_EQ(0, r.status) << r.out << r.err;
      EXPECT_EQ("\nSTAGE2\n", r.out.substr(r.out.size() - std::min<size_t>(8, r.out.size())));
      EXPECT_TRUE(PathExists(run + "/ovsetup/Bin/setup.sh"));
      EXPECT_FALSE(PathExists(run + "/ovsetup/mxarchive.zip"));
    } else {
      RunLimited(pkg, 163840, std::string("run-") + c.tag);
    }
    unlink(pkg.c_str());
  }
}

TEST_F(LauncherMemorySlowTest, Intel80386LauncherRunsAnArchiveOf1900MBIn256MiB) {
  SKIP_UNDER_SANITIZERS();
#ifndef ORVEX_LAUNCHER_I386
  GTEST_SKIP() << "this build makes no 32-bit x86 launcher";
#else
  Make("make tar zeros 1900000000 Bin/setup.sh setup.sh huge.tar");
  const std::string pkg = tmp_.Sub("pkg-i386");
  ASSERT_TRUE(orvex_test::AssembleSparsePackage(ORVEX_LAUNCHER_I386, PassThrough(),
                                                tmp_.Sub("huge.tar"), "bz2", pkg));
  RunLimited(pkg, 262144, "run");
#endif
}

}  // namespace
