// ovpack extract of an untrusted package: what must never be created is left
// out (also as root), owners do not come from the archive, modes follow the
// umask, and a damaged tar stream is refused with nothing left behind.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildrenOf;
using orvex_test::ChildResult;
using orvex_test::DirNames;
using orvex_test::MakeDirs;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunShell;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// Runs ovpack under the given umask.
ChildResult OvpackWithUmask(const char* szUmask, const std::string& args) {
  return RunShell(std::string("umask ") + szUmask + " && exec '" ORVEX_OVPACK "' " + args);
}

class PackageReaderTest : public ::testing::Test {
 protected:
  TempDir tmp_{"ovpack-read"};
};

TEST_F(PackageReaderTest, ExtractAsRootCreatesNoSpecialFilesAndNoOwners) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: only root can make device nodes, and only root's extraction "
                    "could give files the archive's owners";
  }
  const std::string tree = tmp_.Sub("tree");
  orvex_test::MakeRecordingTree(tree);
  WriteFile(tree + "/suid", "s\n", 0755);
  ASSERT_EQ(0, chmod((tree + "/suid").c_str(), 04755));
  WriteFile(tree + "/sgid", "g\n", 0755);
  ASSERT_EQ(0, chmod((tree + "/sgid").c_str(), 02755));
  ASSERT_EQ(0, mknod((tree + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
  ASSERT_EQ(0, mkfifo((tree + "/fifo").c_str(), 0644));
  ASSERT_EQ(0, link((tree + "/suid").c_str(), (tree + "/hard").c_str()));
  WriteFile(tree + "/plain", "plain\n", 0666);
  ASSERT_EQ(0, chmod((tree + "/plain").c_str(), 0666));
  ASSERT_EQ(0, chown((tree + "/plain").c_str(), 1234, 4321));
  MakeDirs(tree + "/shared");
  ASSERT_EQ(0, chmod((tree + "/shared").c_str(), 02775));
  WriteFile(tree + "/shared/f", "f\n", 0644);

  // A tar archive made as root keeps all of it; zip keeps the modes.
  const std::string tbz = tmp_.Sub("special.tbz2"), zip = tmp_.Sub("special.zip");
  ASSERT_EQ(0, RunShell("tar -C '" + tree + "' -cjf '" + tbz + "' . && cd '" + tree +
                        "' && zip -qry '" + zip + "' .")
                   .status);
  static const struct {
    const char* tag;
    const std::string archive;
    std::vector<std::string> leftOut;
  } kCases[] = {
      {"bz2", tbz, {"suid", "sgid", "null", "fifo", "hard"}},
      {"zip", zip, {"suid", "sgid", "hard"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    const std::string pkg = tmp_.Sub(std::string("pkg-") + c.tag);
    const std::string dir = tmp_.Sub(std::string("x-") + c.tag);
    ChildResult r = OvpackWithUmask(
        "022", "build --archive '" + c.archive + "' --tag " + c.tag + " -o '" + pkg + "'");
    ASSERT_EQ(0, r.status) << r.err;
    r = OvpackWithUmask("027", "extract '" + pkg + "' '" + dir + "'");
    EXPECT_EQ(0, r.status) << r.err;
    for (const std::string& name : c.leftOut) {
      EXPECT_FALSE(PathExists(dir + "/" + name)) << name;
      EXPECT_NE(std::string::npos, r.err.find("ovpack: warning: left out ")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find(name + ": a ")) << name << ": " << r.err;
    }
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/plain").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    ASSERT_EQ(0, lstat((dir + "/shared").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777) << "the setgid bit of a directory goes too";
    EXPECT_EQ("f\n", ReadFile(dir + "/shared/f"));
    EXPECT_TRUE(PathExists(dir + "/Bin/setup.sh"));
    // Nothing special anywhere in the tree.
    r = RunShell("find '" + dir + "' ! -type f ! -type d ! -type l -o -perm /6000");
    EXPECT_EQ("", r.out);
  }
}

TEST_F(PackageReaderTest, DamagedTarStreamIsRefusedAndNothingStays) {
  const std::string tree = tmp_.Sub("tree");
  orvex_test::MakeRecordingTree(tree);
  const std::string tar = tmp_.Sub("payload.tar");
  ASSERT_EQ(0, RunShell("tar -C '" + tree + "' -cf '" + tar + "' .").status);
  std::string bytes = ReadFile(tar);
  ASSERT_GT(bytes.size(), 2048u);
  // The second header (after that of "./") loses its checksum.
  bytes[512 + 148] ^= 0x01;
  WriteFile(tar, bytes);
  ASSERT_EQ(0, RunShell("gzip -n '" + tar + "'").status);
  const std::string pkg = tmp_.Sub("pkg");
  ASSERT_TRUE(
      orvex_test::AssemblePackage(ORVEX_LAUNCHER_TEMPLATE, "", ReadFile(tar + ".gz"), "tgz", pkg));
  const std::string made = tmp_.Sub("made"), empty = tmp_.Sub("empty");
  MakeDirs(empty);
  for (const std::string& dir : {made, empty}) {
    ChildResult r = OvpackWithUmask("022", "extract '" + pkg + "' '" + dir + "'");
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("damaged tar header")) << r.err;
  }
  EXPECT_FALSE(PathExists(made));
  EXPECT_EQ(std::vector<std::string>(), DirNames(empty));
}

// A signal while list is held up by a reader that reads nothing: the tools
// are ended and reaped, and the temporary copy of a zip archive is gone.
TEST_F(PackageReaderTest, SignalMidListLeavesNothingBehind) {
  const std::string tree = tmp_.Sub("tree");
  orvex_test::MakeRecordingTree(tree);
  MakeDirs(tree + "/Docs");
  // Far more names than a pipe holds.
  for (int i = 0; i < 3000; ++i) {
    char name[96];
    snprintf(name, sizeof name, "/Docs/a-file-with-a-rather-long-name-%04d.txt", i);
    WriteFile(tree + name, "x\n");
  }
  const std::string scratch = tmp_.Sub("scratch");
  MakeDirs(scratch);
  orvex_test::RunOptions opts;
  opts.env = {{"TMPDIR", scratch}};
  static const struct {
    const char* tag;
    const char* tool;  // the child that writes the names
  } kCases[] = {{"bz2", "tar"}, {"zip", "unzip"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    const std::string pkg = tmp_.Sub(std::string("pkg-") + c.tag);
    ChildResult r = OvpackWithUmask("022", std::string("build -q --payload '") + tree + "' --tag " +
                                               c.tag + " -o '" + pkg + "'");
    ASSERT_EQ(0, r.status) << r.err;
    int names[2];
    ASSERT_EQ(0, pipe(names));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(names[1], 1);
      close(names[0]);
      close(names[1]);
      orvex_test::ApplyChildOptions(opts);
      signal(SIGTERM, SIG_DFL);
      orvex_test::ExecArgv({ORVEX_OVPACK, "list", pkg});
    }
    close(names[1]);
    std::vector<std::pair<pid_t, std::string>> children;
    bool bListing = false;
    for (int i = 0; i < 1000 && !bListing; ++i) {
      children = ChildrenOf(pid);
      for (const auto& child : children) bListing = bListing || child.second == c.tool;
      if (!bListing) usleep(10000);
    }
    ASSERT_TRUE(bListing) << c.tool << " never ran";
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    close(names[0]);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by the signal itself";
    EXPECT_EQ(128 + SIGTERM, WEXITSTATUS(st));
    for (const auto& child : children) {
      EXPECT_FALSE(PathExists("/proc/" + std::to_string(child.first))) << child.second;
    }
    EXPECT_EQ(std::vector<std::string>(), DirNames(scratch));
  }
}

}  // namespace
