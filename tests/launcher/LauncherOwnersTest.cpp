// What the launcher's owners of a run hold and give back: the package file
// keeps a descriptor only for a file that holds its own record and closes
// it when it goes; the work files hold the work directory they made,
// close it when they go without removing anything (a run that hands over
// keeps its tree), and remove what they made when asked to.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "launcher/PackageFile.h"
#include "launcher/RunReport.h"
#include "launcher/Stage1.h"
#include "launcher/WorkFiles.h"
#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"

namespace {

using launcher_internal::PackageFile;
using launcher_internal::RunReport;
using launcher_internal::WorkFiles;
using orvex_test::ChildResult;
using orvex_test::RunOptions;

// The descriptors this process holds open (the listing's own included,
// the same each time).
int OpenDescriptors() {
  DIR* pDir = opendir("/proc/self/fd");
  if (pDir == nullptr) return -1;
  int n = 0;
  while (const struct dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] != '.') ++n;
  }
  closedir(pDir);
  return n;
}

class LauncherOwnersTest : public orvex_test::LauncherFixture {};

// The package opened is held while the object lives and closed with it; a
// file of another record or none at all leaves no descriptor open.
TEST_F(LauncherOwnersTest, PackageFileHoldsOnlyItsOwnPackageAndClosesIt) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const std::string other = Build({"--payload", Tree(), "--tag", "tgz"}, "other");
  const PackageLayout layout = orvex_test::ReadPackageRecord(pkg).layout;
  const struct {
    const char* name;
    std::string path;
    int held;  // descriptors held while the object lives
    const char* whole;
  } kCases[] = {
      {"its own package", pkg, 1, "whole"},
      {"a package of another record", other, 0, "not open"},
      {"no file", tmp_.Sub("missing"), 0, "not open"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildResult r = orvex_test::RunInChild([&]() {
      const int nBefore = OpenDescriptors();
      int nHeld = -1;
      {
        PackageFile package(layout, layout.nArchiveSize, layout.nDecompressorSize);
        package.Open(c.path.c_str());
        nHeld = OpenDescriptors() - nBefore;
        printf("%s %d", package.Whole() ? "whole" : "not open", nHeld);
      }
      printf(" %d", OpenDescriptors() - nBefore);
      fflush(stdout);
      _exit(0);
    });
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string(c.whole) + " " + std::to_string(c.held) + " 0", r.out);
  }
}

// The work directory made is this user's, mode 0700, and held by a
// descriptor; when the owner goes, the descriptor is closed and the tree
// stays, unless Remove removed it first.
TEST_F(LauncherOwnersTest, WorkFilesCloseWhatTheyHoldAndRemoveOnlyWhenAsked) {
  const struct {
    const char* name;
    bool remove;
  } kCases[] = {{"handed over", false}, {"removed", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = RunDir(std::string("run-") + (c.remove ? "removed" : "kept"));
    orvex_test::WriteFile(dir + "/ovsetup", "a file in the way\n");
    RunOptions opts;
    opts.cwd = dir;
    ChildResult r = orvex_test::RunInChild(
        [&]() {
          const int nBefore = OpenDescriptors();
          {
            Stage1 stage1;
            WorkFiles work;
            RunReport report(&stage1, work);
            work.RecreateWorkDir(report);
            struct stat st;
            if (work.WorkDirFd() < 0 || fstat(work.WorkDirFd(), &st) != 0) _exit(2);
            printf("%o %d", static_cast<unsigned>(st.st_mode & 07777), OpenDescriptors() - nBefore);
            if (c.remove) work.Remove();
          }
          printf(" %d", OpenDescriptors() - nBefore);
          fflush(stdout);
          _exit(0);
        },
        opts);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("700 1 0", r.out);
    struct stat st;
    const bool bThere = stat((dir + "/ovsetup").c_str(), &st) == 0;
    EXPECT_EQ(!c.remove, bThere && S_ISDIR(st.st_mode));
  }
}

}  // namespace
