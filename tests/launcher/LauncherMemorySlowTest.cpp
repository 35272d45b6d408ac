// Packages with archives of hundreds of megabytes run with the launcher's
// address space limited far below the archive's size: the launcher streams
// the archive from its file. The archives are made sparse wherever their
// format allows (runs of zeros a tar skips as a volume label, a gzip of
// stored blocks, a zip behind a hole), so that they are quick to make and
// take little disk; only the "tz" archive, whose compression would shrink
// zeros, holds random bytes.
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

// python3 make.py tar FILL N OUT: a tar of Bin/setup.sh (SETUP, from the
// environment) and a volume label with N bytes of data (zeros, left as a
// hole, or random bytes), which tar reads through and skips.
// python3 make.py gzip IN OUT: IN as a gzip stream of stored blocks, its
// zero pages left as holes.
// python3 make.py zip N OUT: N bytes of hole, then a zip of Bin/setup.sh.
const char kMakeScript[] = R"(import io, os, sys, tarfile, zipfile, zlib
setup = os.environ['SETUP'].encode()

def sparse_write(f, b):
    for i in range(0, len(b), 4096):
        page = b[i:i + 4096]
        if page.count(0) == len(page):
            f.seek(len(page), 1)
        else:
            f.write(page)

if sys.argv[1] == 'tar':
    fill, n, out = sys.argv[2], int(sys.argv[3]), open(sys.argv[4], 'wb')
    tf = tarfile.open(fileobj=out, mode='w', format=tarfile.GNU_FORMAT)
    ti = tarfile.TarInfo('Bin/setup.sh')
    ti.size = len(setup)
    tf.addfile(ti, io.BytesIO(setup))
    label = tarfile.TarInfo('padding')
    label.type = b'V'
    label.size = n
    out.write(label.tobuf(tarfile.GNU_FORMAT))
    left = n
    while left > 0:
        k = min(left, 1 << 20)
        if fill == 'zeros':
            out.seek(k, 1)
        else:
            out.write(os.urandom(k))
        left -= k
    out.seek(-n % 512 + 1024, 1)
    out.truncate(out.tell())
elif sys.argv[1] == 'gzip':
    c = zlib.compressobj(0, zlib.DEFLATED, 31)
    with open(sys.argv[2], 'rb') as i, open(sys.argv[3], 'wb') as o:
        while True:
            chunk = i.read(1 << 20)
            if not chunk:
                break
            sparse_write(o, c.compress(chunk))
        sparse_write(o, c.flush())
        o.truncate(o.tell())
elif sys.argv[1] == 'zip':
    with open(sys.argv[3], 'wb') as f:
        f.truncate(int(sys.argv[2]))
    with zipfile.ZipFile(sys.argv[3], 'a') as z:
        z.writestr('Bin/setup.sh', setup)
)";

class LauncherMemorySlowTest : public orvex_test::LauncherFixture {
 protected:
  // Runs sh -c command with the script's environment; fails the test when
  // it fails.
  void Make(const std::string& command) {
    if (!PathExists(tmp_.Sub("make.py"))) WriteFile(tmp_.Sub("make.py"), kMakeScript);
    RunOptions opts;
    opts.cwd = tmp_.path();
    opts.env = {{"SETUP", "echo STAGE2\n"}};
    ChildResult r = RunShell(command, opts);
    ASSERT_EQ(0, r.status) << command << "\n" << r.err;
  }

  // Runs the package at pkg in a fresh directory with the address space
  // limited to nLimitKiB (soft and hard) and expects a complete run.
  void RunLimited(const std::string& pkg, int nLimitKiB, const std::string& name) {
    const std::string run = RunDir(name);
    RunOptions opts;
    opts.cwd = run;
    ChildResult r = RunShell("ulimit -v " + std::to_string(nLimitKiB) + " && exec '" + pkg + "'",
                             opts);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out) << r.err;
    EXPECT_TRUE(PathExists(run + "/ovsetup/Bin/setup.sh"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }

  // A decompressor image that passes the tar through: the volume label
  // then reaches tar as it is.
  std::string PassThrough() {
    const std::string path = tmp_.Sub("pass-through");
    WriteFile(path, "#!/bin/sh\nexec cat\n", 0755);
    return ReadFile(path);
  }
};

TEST_F(LauncherMemorySlowTest, ArchiveOf300MBRunsIn160MiBOfAddressSpaceForEveryTag) {
  Make("python3 make.py tar zeros " + std::to_string(kArchiveBytes) + " zeros.tar");
  Make("python3 make.py tar random 250000000 random.tar && compress -c random.tar > big.tz && "
       "rm random.tar");
  Make("python3 make.py gzip zeros.tar big.tgz");
  Make("python3 make.py zip " + std::to_string(kArchiveBytes) + " big.zip");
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
#ifndef ORVEX_LAUNCHER_I386
  GTEST_SKIP() << "this build makes no 32-bit x86 launcher";
#else
  Make("python3 make.py tar zeros 1900000000 huge.tar");
  const std::string pkg = tmp_.Sub("pkg-i386");
  ASSERT_TRUE(orvex_test::AssembleSparsePackage(ORVEX_LAUNCHER_I386, PassThrough(),
                                                tmp_.Sub("huge.tar"), "bz2", pkg));
  RunLimited(pkg, 262144, "run");
#endif
}

}  // namespace
