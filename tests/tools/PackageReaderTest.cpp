// ovpack extract of an untrusted package: what must never be created is left
// out (also as root), owners do not come from the archive, modes follow the
// umask, and a damaged tar stream is refused with nothing left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TarStream.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildrenOf;
using orvex_test::ChildResult;
using orvex_test::DirNames;
using orvex_test::MakeDirs;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunShell;
using orvex_test::TarStream;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// Runs ovpack under the given umask.
ChildResult OvpackWithUmask(const char* szUmask, const std::string& args) {
  return RunShell(std::string("umask ") + szUmask + " && exec '" ORVEX_OVPACK "' " + args);
}

// What find prints for anything below dir that is neither a file, a
// directory nor a link, or that has the setuid or setgid bit.
std::string SpecialFiles(const std::string& dir) {
  return RunShell("find '" + dir + "' ! -type f ! -type d ! -type l -o -perm /6000").out;
}

class PackageReaderTest : public ::testing::Test {
 protected:
  // A tgz package of the tar stream, put together here: ovpack build would
  // refuse an archive without a second stage.
  std::string TgzPackage(const std::string& name, const std::string& stream) {
    const std::string tar = tmp_.Sub(name + ".tar");
    WriteFile(tar, stream);
    EXPECT_EQ(0, RunShell("gzip -nf '" + tar + "'").status);
    const std::string pkg = tmp_.Sub(name + ".pkg");
    EXPECT_TRUE(orvex_test::AssemblePackage(ORVEX_LAUNCHER_TEMPLATE, "", ReadFile(tar + ".gz"),
                                            "tgz", pkg));
    return pkg;
  }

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
    EXPECT_EQ("", SpecialFiles(dir));
  }
}

// An extended header that sets the size of the next member to 0 makes tar
// read that member's data as headers: whatever hides there is judged as tar
// reads it. As root the hidden headers include a character device and the
// block device of the disk under "/"; as anyone a FIFO and a setuid file.
TEST_F(PackageReaderTest, HeadersHiddenBehindExtendedHeadersAreJudgedAsTarReadsThem) {
  TarStream hidden;
  if (geteuid() == 0) {
    struct stat root;
    ASSERT_EQ(0, stat("/", &root));
    hidden.Add("null", '3', 0, 0666, "", 1, 3);
    hidden.Add("disk", '4', 0, 0660, "", static_cast<int>(major(root.st_dev)),
               static_cast<int>(minor(root.st_dev)));
  }
  hidden.Add("fifo", '6', 0, 0644);
  // No data: a global size of 0 is every member's.
  hidden.Add("suid", '0', 0, 04755);
  hidden.End();
  const long long nHidden = static_cast<long long>(hidden.bytes().size());
  // A long name block that tar reads as the name "foo", and that reads as
  // a header of the directory "foo" to anything that skips it.
  TarStream foo;
  foo.Add("foo", '5', 0, 0755);

  static const struct {
    const char* what;
    TarStream before;    // the headers before the member hiding the rest
    const char* member;  // its name as tar reads it
  } kCases[] = {
      {"pax x", TarStream().Extended('x', {{"size", "0"}}), "a"},
      {"pax x, then a long name",
       TarStream().Extended('x', {{"size", "0"}}).Add("././@LongLink", 'L', 512).Data(foo.bytes()),
       "foo"},
      {"pax g", TarStream().Extended('g', {{"size", "0"}}), "a"},
      {"Solaris X", TarStream().Extended('X', {{"size", "0"}}), "a"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TarStream stream = c.before;
    stream.Add("a", '0', nHidden, 0644).Data(hidden.bytes());
    stream.File("b", "b\n").End();
    const std::string pkg = TgzPackage("hidden" + std::to_string(n), stream.bytes());
    const std::string dir = tmp_.Sub("x" + std::to_string(n++));
    ChildResult r = OvpackWithUmask("022", "extract '" + pkg + "' '" + dir + "'");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", SpecialFiles(dir));
    EXPECT_NE(std::string::npos, r.err.find("left out fifo: a FIFO")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("left out suid: a setuid file")) << r.err;
    if (geteuid() == 0) {
      EXPECT_NE(std::string::npos, r.err.find("left out null: a device node")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("left out disk: a device node")) << r.err;
    }
    // The member has no data of its own, and the hidden end is the end.
    EXPECT_TRUE(PathExists(dir + "/" + c.member));
    EXPECT_EQ("", ReadFile(dir + "/" + c.member));
    EXPECT_FALSE(PathExists(dir + "/b"));
  }
}

// Archives of the real tar in each of its formats: long names and link
// targets, global and per-member extended headers. Each extracts to the tree
// it was made of. With sparse files (the old GNU form with extension
// blocks, the three pax forms) each is refused, naming a sparse file, and
// nothing stays.
TEST_F(PackageReaderTest, ExtendedHeadersOfEveryFormatAreFollowed) {
  const std::string tree = tmp_.Sub("tree");
  orvex_test::MakeRecordingTree(tree);
  const std::string deep = tree + "/" + std::string(120, 'd') + "/" + std::string(140, 'e');
  MakeDirs(deep);
  WriteFile(deep + "/" + std::string(200, 'f'), "long name\n");
  ASSERT_EQ(0, symlink(("../" + std::string(150, 't')).c_str(), (tree + "/link").c_str()));
  ASSERT_EQ(0, link((deep + "/" + std::string(200, 'f')).c_str(), (tree + "/hard").c_str()));
  // Ten data runs between holes: more than an old GNU header maps itself.
  ASSERT_EQ(0, RunShell("cd '" + tree +
                        "' && for i in 0 1 2 3 4 5 6 7 8 9; do "
                        "printf 'run %s\\n' $i | dd of=sparse bs=1 seek=$((i * 65536)) "
                        "conv=notrunc status=none; done && truncate -s 1M sparse && "
                        "cp --sparse=always sparse '" +
                        deep + "/" + std::string(110, 's') + "'")
                   .status);
  static const struct {
    const char* what;
    const char* options;
    bool bSparse;
  } kCases[] = {
      {"gnu", "--format=gnu", false},
      {"gnu, sparse", "--format=gnu --sparse", true},
      {"pax, sparse 1.0", "--format=pax --sparse --sparse-version=1.0", true},
      {"pax, sparse 0.1", "--format=pax --sparse --sparse-version=0.1", true},
      {"pax, sparse 0.0", "--format=pax --sparse --sparse-version=0.0", true},
      {"pax, a global header", "--format=pax --pax-option=comment=global,mtime:=1234567890", false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string tar = tmp_.Sub("format" + std::to_string(n) + ".tar");
    ASSERT_EQ(0,
              RunShell(std::string("tar ") + c.options + " -C '" + tree + "' -cf '" + tar + "' .")
                  .status);
    const std::string pkg = TgzPackage("format" + std::to_string(n), ReadFile(tar));
    const std::string dir = tmp_.Sub("x" + std::to_string(n++));
    ChildResult r = OvpackWithUmask("022", "extract '" + pkg + "' '" + dir + "'");
    if (c.bSparse) {
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("as a sparse file, which extract does not unpack"))
          << r.err;
      EXPECT_FALSE(PathExists(dir));
      continue;
    }
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    ChildResult diff = RunShell("diff -r --no-dereference '" + tree + "' '" + dir + "'");
    EXPECT_EQ(0, diff.status) << diff.out << diff.err;
    for (const std::string& sparse : {tree + "/sparse", deep + "/" + std::string(110, 's')}) {
      struct stat st;
      ASSERT_EQ(0, stat((dir + sparse.substr(tree.size())).c_str(), &st));
      EXPECT_EQ(1 << 20, st.st_size);
    }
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

// A target another user made, or one others can write to, or a link: its
// maker could lead the writing anywhere (a link put for a directory that tar
// has made), so it is refused before anything is written, and nothing of the
// package lands outside it.
TEST_F(PackageReaderTest, PreMadeTargetThatOthersControlIsRefused) {
  if (!orvex_test::CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  chmod(tmp_.path().c_str(), 0755);
  const std::string pkg = TgzPackage(
      "plain", TarStream().Add("Bin/", '5', 0, 0755).File("Bin/setup", "x\n").End().bytes());
  const std::string victim = tmp_.Sub("victim");
  MakeDirs(victim);
  static const struct {
    const char* name;
    int mode;         // of the target, made empty
    bool bNobodys;    // made by nobody
    bool bLink;       // the target named is a link to it
    const char* why;  // the refusal's reason
  } kCases[] = {
      {"nobody's", 0755, true, false, "the directory belongs to another user"},
      {"writable by all", 0777, false, false, "others can write to the directory"},
      {"sticky, writable by all", 01777, false, false, "others can write to the directory"},
      {"writable by the group", 0775, false, false, "others can write to the directory"},
      {"a link to an empty directory", 0755, false, true, "not a directory"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string made = tmp_.Sub("made" + std::to_string(n));
    MakeDirs(made);
    ASSERT_EQ(0, chmod(made.c_str(), c.mode));
    if (c.bNobodys) {
      ASSERT_EQ(0, chown(made.c_str(), orvex_test::NobodyUid(), 0));
    }
    std::string target = made;
    if (c.bLink) {
      target = tmp_.Sub("link" + std::to_string(n));
      ASSERT_EQ(0, symlink(made.c_str(), target.c_str()));
    }
    ++n;
    for (const std::string& named : {target, target + "/"}) {
      ChildResult r = OvpackWithUmask("022", "extract -q '" + pkg + "' '" + named + "'");
      EXPECT_EQ(1, r.status) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("cannot extract into " + named + ": " + c.why))
          << r.err;
      EXPECT_EQ(std::vector<std::string>(), DirNames(made));
      EXPECT_EQ(std::vector<std::string>(), DirNames(victim));
    }
  }
}

// The owner of the target, or of the directory it lies in, changes names
// while ovpack extracts: ovpack is held in the middle (its warning about a
// FIFO member waits in a full pipe on its standard error, tar has started),
// and the owner then puts a link to a directory of root's in place of
// "Bin", or of the target itself. Nothing lands in root's directory.
TEST_F(PackageReaderTest, NamesChangedDuringTheExtractionLeadNothingOutside) {
  if (!orvex_test::CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  chmod(tmp_.path().c_str(), 0755);
  const std::string pkg = TgzPackage("swap", TarStream()
                                                 .Add("Bin/", '5', 0, 0755)
                                                 .File("Bin/a", "a\n")
                                                 .File("pad", std::string(1 << 20, 'p'))
                                                 .Add("Bin/fifo", '6')
                                                 .File("Bin/b", "b\n")
                                                 .End()
                                                 .bytes());
  const std::string victim = tmp_.Sub("victim");
  MakeDirs(victim);
  static const struct {
    const char* name;
    bool bNobodysTarget;  // else root's own target in nobody's directory
  } kCases[] = {{"a target of nobody's", true}, {"root's target in nobody's directory", false}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string parent = tmp_.Sub("parent" + std::to_string(n++));
    MakeDirs(parent);
    ASSERT_EQ(0, chown(parent.c_str(), orvex_test::NobodyUid(), 0));
    const std::string target = parent + "/out";
    MakeDirs(target);
    if (c.bNobodysTarget) {
      ASSERT_EQ(0, chown(target.c_str(), orvex_test::NobodyUid(), 0));
    }

    int err[2];
    ASSERT_EQ(0, pipe(err));
    fcntl(err[1], F_SETPIPE_SZ, 4096);
    const int nPipe = fcntl(err[1], F_GETPIPE_SZ);
    const std::string fill(static_cast<size_t>(nPipe), 'f');
    ASSERT_EQ(nPipe, write(err[1], fill.data(), fill.size()));
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(err[1], 2);
      close(err[0]);
      close(err[1]);
      umask(022);
      orvex_test::ExecArgv({ORVEX_OVPACK, "extract", "-q", pkg, target});
    }
    close(err[1]);
    const std::string blocked = std::to_string(SYS_write) + " 0x2 ";
    bool bHeld = false;
    for (int waited = 0; waited < 20000 && !bHeld; waited += 5) {
      bHeld = ReadFile("/proc/" + std::to_string(pid) + "/syscall")
                  .compare(0, blocked.size(), blocked) == 0;
      if (!bHeld) usleep(5000);
    }
    EXPECT_TRUE(bHeld) << "ovpack never wrote to its standard error";
    // Where tar runs, it has what came well before the FIFO, or is about to.
    bool bTar = false;
    for (const auto& child : ChildrenOf(pid)) bTar = bTar || child.second == "tar";
    for (int waited = 0; bTar && waited < 5000 && !PathExists(target + "/Bin/a"); waited += 5) {
      usleep(5000);
    }
    const ChildResult swap = orvex_test::RunInChild([&]() {
      orvex_test::BecomeUser(orvex_test::NobodyUid());
      if (c.bNobodysTarget) {
        _exit(rename((target + "/Bin").c_str(), (target + "/Bin.old").c_str()) == 0 &&
                      symlink(victim.c_str(), (target + "/Bin").c_str()) == 0
                  ? 0
                  : 1);
      }
      _exit(rename(target.c_str(), (parent + "/gone").c_str()) == 0 &&
                    symlink(victim.c_str(), target.c_str()) == 0
                ? 0
                : 1);
    });
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, got);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(std::vector<std::string>(), DirNames(victim)) << "written outside the target";
    if (c.bNobodysTarget) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text.substr(fill.size());
      EXPECT_NE(std::string::npos, text.find("cannot extract into " + target +
                                             ": the directory belongs to another user"))
          << text.substr(fill.size());
    } else {
      EXPECT_EQ(0, swap.status) << "the owner of the directory renames as they please";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.substr(fill.size());
      EXPECT_EQ("b\n", ReadFile(parent + "/gone/Bin/b")) << "all went into the target checked";
    }
  }
}

// Sparse members in seven forms, each of the tar filter's corpus: (a) an
// old GNU 'S' with the ustar magic whose prefix field runs to byte 482,
// where an old GNU header says that extension blocks follow; (b) a star 'S'
// with its extension flag at byte 355; (c) a pax 0.0 map and (d) a pax 0.1
// map that claim a block more than the member holds; (e) a pax 1.0 map in
// the data that does the same; (f) an old GNU 'S' map that does the same;
// (g) an old GNU 'S' with a real extension block, made by tar (a control).
// Behind the sparse member lie a device node, a FIFO and a block device that
// tar would read as members where the map and the headers are read apart.
// Each is refused, naming the sparse file; no device node or FIFO is made.
TEST_F(PackageReaderTest, SparseMembersOfEveryFormAreRefused) {
  static const char* const kForms[] = {
      "sparse-a-ustar-S-prefix-to-482.tar", "sparse-b-star-S-flag-355.tar",
      "sparse-c-pax-0.0-map-past-data.tar", "sparse-d-pax-0.1-map-past-data.tar",
      "sparse-e-pax-1.0-map-past-data.tar", "sparse-f-gnu-S-map-past-data.tar",
      "sparse-g-gnu-S-extension-block.tar"};
  int n = 0;
  for (const char* form : kForms) {
    SCOPED_TRACE(form);
    const std::string bytes = ReadFile(std::string(ORVEX_TAR_CORPUS) + "/" + form);
    ASSERT_FALSE(bytes.empty());
    const std::string pkg = TgzPackage("form" + std::to_string(n), bytes);
    const std::string dir = tmp_.Sub("sparse" + std::to_string(n++));
    ChildResult r = OvpackWithUmask("022", "extract -q '" + pkg + "' '" + dir + "'");
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("as a sparse file, which extract does not unpack"))
        << r.err;
    EXPECT_EQ("", PathExists(dir) ? SpecialFiles(dir) : "");
    EXPECT_FALSE(PathExists(dir));
  }
}

}  // namespace
