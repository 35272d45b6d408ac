// TreeRemover on real trees: links are removed and never followed, trees of
// any depth go with few descriptors, what cannot go is named and the rest
// goes, and a file system mounted inside is left alone.
#include "sys/TreeRemover.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/ScopedFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ImmutableFiles.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::DirNames;
using orvex_test::ImmutableFiles;
using orvex_test::MakeDirs;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunInChild;
using orvex_test::TempDir;
using orvex_test::WriteFile;

class TreeRemoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = tmp_.Sub("outside");
    MakeDirs(outside_ + "/sub");
    WriteFile(outside_ + "/file", "outside\n");
    WriteFile(outside_ + "/sub/deeper", "deeper\n");
    dir_ = tmp_.Sub("dir");
    MakeDirs(dir_);
    dirfd_.Reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd_.valid());
  }

  // What links and mounts in the trees point at is all still there.
  void ExpectOutsideIntact() {
    EXPECT_EQ("outside\n", ReadFile(outside_ + "/file"));
    EXPECT_EQ("deeper\n", ReadFile(outside_ + "/sub/deeper"));
  }

  // dir_/top holding a tree levels directories deep, a file every 100
  // levels and at the bottom a link to outside_. The level keep_at (0 for
  // none) holds the file "keep", made immutable.
  void MakeDeepTree(int levels, int keep_at, ImmutableFiles* immutable) {
    MakeDirs(dir_ + "/top");
    orvex_test::MakeDeepTree(dir_ + "/top", "level-directory", levels, [&](int fd, int level) {
      if (level % 100 == 0 || level == keep_at) {
        const char* file = level == keep_at ? "keep" : "file";
        ScopedFd f(openat(fd, file, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_TRUE(f.valid()) << level;
        if (level == keep_at) immutable->AddAt(fd, file);
      }
      if (level == levels) {
        EXPECT_EQ(0, symlinkat(outside_.c_str(), fd, "out"));
      }
    });
  }

  TempDir tmp_{"tree"};
  std::string outside_;
  std::string dir_;
  ScopedFd dirfd_;
};

TEST_F(TreeRemoverTest, RemovesWhatIsThereWithoutFollowingLinks) {
  static const struct {
    const char* what;
    std::function<void(const std::string& at, const std::string& outside)> make;
  } kCases[] = {
      {"nothing", [](const std::string&, const std::string&) {}},
      {"a file", [](const std::string& at, const std::string&) { WriteFile(at, "x"); }},
      {"a link to a directory",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(0, symlink(outside.c_str(), at.c_str()));
       }},
      {"an empty directory", [](const std::string& at, const std::string&) { MakeDirs(at); }},
      {"a tree with links out, a fifo, read-only and unreadable parts",
       [](const std::string& at, const std::string& outside) {
         MakeDirs(at + "/a/b/c");
         MakeDirs(at + "/locked/inner");
         WriteFile(at + "/a/b/c/f", "f");
         WriteFile(at + "/a/ro", "ro", 0400);
         ASSERT_EQ(0, symlink(outside.c_str(), (at + "/a/b/dirlink").c_str()));
         ASSERT_EQ(0, symlink((outside + "/file").c_str(), (at + "/filelink").c_str()));
         ASSERT_EQ(0, symlink("/nonexistent", (at + "/a/dangling").c_str()));
         ASSERT_EQ(0, mkfifo((at + "/a/fifo").c_str(), 0600));
         ASSERT_EQ(0, chmod((at + "/locked/inner").c_str(), 0));
         for (int i = 0; i < 300; ++i) WriteFile(at + "/a/many-" + std::to_string(i), "m");
       }},
  };
  for (const auto& c : kCases) {
    const std::string at = dir_ + "/top";
    c.make(at, outside_);
    char where[256] = "unset";
    errno = 0;
    EXPECT_EQ(0, TreeRemover::RemoveAt(dirfd_.get(), "top", where, sizeof where))
        << c.what << ": " << where << ": " << strerror(errno);
    EXPECT_FALSE(PathExists(at)) << c.what;
    EXPECT_STREQ("", where) << c.what;
    ExpectOutsideIntact();
  }
  // By path, and relative to the current directory.
  MakeDirs(dir_ + "/by-path/x");
  EXPECT_EQ(0, TreeRemover::Remove((dir_ + "/by-path").c_str()));
  EXPECT_FALSE(PathExists(dir_ + "/by-path"));
}

TEST_F(TreeRemoverTest, RemovesADeepTreeWithFewDescriptorsOpen) {
  MakeDeepTree(2500, 0, nullptr);
  // In a child limited to 64 descriptors.
  orvex_test::ChildResult r = RunInChild([&] {
    struct rlimit rl = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
    char where[4096];
    if (TreeRemover::RemoveAt(AT_FDCWD, (dir_ + "/top").c_str(), where, sizeof where) != 0) {
      printf("%s: %s\n", where, strerror(errno));
    }
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_FALSE(PathExists(dir_ + "/top"));
  ExpectOutsideIntact();
  if (PathExists(dir_ + "/top")) orvex_test::RunShell("rm -rf '" + dir_ + "/top'");
}

// The report of what stayed, and that all else went: an immutable file near
// the top, and one far deeper than the descriptors held open.
TEST_F(TreeRemoverTest, NamesTheEntryThatStaysAndRemovesTheRest) {
  const std::string why = ImmutableFiles::WhyNotIn(dir_);
  if (!why.empty()) GTEST_SKIP() << why;
  {
    ImmutableFiles immutable;
    MakeDirs(dir_ + "/top/a/b");
    MakeDirs(dir_ + "/top/c/d");
    WriteFile(dir_ + "/top/a/b/keep", "keep");
    WriteFile(dir_ + "/top/a/b/other", "other");
    WriteFile(dir_ + "/top/c/d/e", "e");
    ASSERT_TRUE(immutable.Add(dir_ + "/top/a/b/keep"));
    char where[256];
    errno = 0;
    EXPECT_EQ(-1, TreeRemover::RemoveAt(dirfd_.get(), "top", where, sizeof where));
    EXPECT_EQ(EPERM, errno);
    EXPECT_STREQ("a/b/keep", where);
    EXPECT_EQ(std::vector<std::string>{"a"}, DirNames(dir_ + "/top"));
    EXPECT_EQ(std::vector<std::string>{"b"}, DirNames(dir_ + "/top/a"));
    EXPECT_EQ(std::vector<std::string>{"keep"}, DirNames(dir_ + "/top/a/b"));
    // A short buffer gets as much as fits.
    char brief[4];
    EXPECT_EQ(-1, TreeRemover::RemoveAt(dirfd_.get(), "top", brief, sizeof brief));
    EXPECT_STREQ("a/b", brief);
  }
  EXPECT_EQ(0, TreeRemover::RemoveAt(dirfd_.get(), "top"));

  {
    ImmutableFiles immutable;
    MakeDeepTree(2000, 1500, &immutable);
    char where[4096];
    errno = 0;
    EXPECT_EQ(-1, TreeRemover::RemoveAt(dirfd_.get(), "top", where, sizeof where));
    EXPECT_EQ(EPERM, errno);
    const std::string stayed = where;
    EXPECT_EQ("/keep", stayed.substr(stayed.size() < 5 ? 0 : stayed.size() - 5)) << stayed;
    ExpectOutsideIntact();
  }
  EXPECT_EQ(0, TreeRemover::RemoveAt(dirfd_.get(), "top"));
  EXPECT_FALSE(PathExists(dir_ + "/top"));
}

TEST_F(TreeRemoverTest, LeavesAFileSystemMountedInside) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // A bind mount: the same file system, another mount.
  MakeDirs(dir_ + "/top/mnt");
  MakeDirs(dir_ + "/top/other");
  WriteFile(dir_ + "/top/other/f", "f");
  // Its own mount namespace, so that the mount goes with the child.
  orvex_test::ChildResult r = RunInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(outside_.c_str(), (dir_ + "/top/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      printf("no mount: %s\n", strerror(errno));
      fflush(stdout);
      _exit(2);
    }
    char where[256];
    errno = 0;
    int result = TreeRemover::RemoveAt(AT_FDCWD, (dir_ + "/top").c_str(), where, sizeof where);
    printf("%d %s %s\n", result, where, strerror(errno));
  });
  if (r.status == 2) GTEST_SKIP() << r.out;
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("-1 mnt " + std::string(strerror(EBUSY)) + "\n", r.out);
  EXPECT_EQ(std::vector<std::string>{"mnt"}, DirNames(dir_ + "/top"));
  ExpectOutsideIntact();
}

}  // namespace
