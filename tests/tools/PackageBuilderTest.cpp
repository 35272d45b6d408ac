// ovpack build on larger trees: the same bytes on any number of threads,
// archives that could never unpack refused, the package's mode, the
// progress line on a terminal, and interruption by a signal.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/PtySession.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildrenOf;
using orvex_test::ChildResult;
using orvex_test::DirNames;
using orvex_test::MakeDirs;
using orvex_test::Ovpack;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunProgram;
using orvex_test::RunShell;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// Text that compresses like real files do: words drawn from a small
// vocabulary, in lines.
std::string Text(size_t n, unsigned seed) {
  static const char* const kWords[] = {"stream", "server", "port",  "admin", "media", "encoder",
                                       "the",    "of",     "with",  "realm", "user",  "password",
                                       "config", "value",  "bytes", "live",  "cache", "monitor"};
  // The standard fixes the sequence of mt19937 for a given seed, so the same n and seed give the
  // same text in every run. Taking % of its output keeps that true across libraries, which the
  // standard distributions do not promise.
  std::mt19937 gen(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[gen() % (sizeof kWords / sizeof kWords[0])];
    s += gen() % 9 == 0 ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// Noise that a compressor cannot shrink, repeatable by its seed. It is filled four bytes at a
// time, so a length that is no multiple of 4 ends in zeros: n = 10 fills bytes 0 to 7 and leaves 8
// and 9 at zero.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = gen();
    memcpy(&s[i], &v, 4);
  }
  return s;
}

// The payload archive of package pkg: its last bytes.
std::string ArchiveOf(const std::string& pkg) {
  const int nArchive = orvex_test::ReadPackageRecord(pkg).nArchiveSize;
  EXPECT_GT(nArchive, 0);
  const std::string all = ReadFile(pkg);
  return all.substr(all.size() - static_cast<size_t>(nArchive));
}

// The payload archive of package pkg, decoded by the system's tool
// ("bzip2 -dc") and by the kit's image of every machine on 1, 2 and 4
// threads: every one must give the same bytes. Returns the system's.
std::string DecodeEveryWay(const std::string& pkg, const std::string& tool,
                           const std::string& image) {
  const std::string archive = ArchiveOf(pkg);
  RunOptions opts;
  opts.input = archive;
  ChildResult r = RunShell(tool + " -dc", opts);
  EXPECT_EQ(0, r.status) << tool << ": " << r.err;
  const std::string tar = r.out;
  for (const std::string& cpu : orvex_test::DecompressorCpus()) {
    for (int nThreads : {1, 2, 4}) {
      opts.env = {{"ORVEX_DECOMPRESSOR_THREADS", std::to_string(nThreads)}};
      r = RunProgram({orvex_test::KitDecompressor(cpu, image), "-dc"}, opts);
      EXPECT_EQ(0, r.status) << cpu << " " << image << ": " << r.err;
      EXPECT_TRUE(r.out == tar) << cpu << " " << image << " on " << nThreads << " threads";
    }
  }
  return tar;
}

// How often needle occurs in hay.
size_t Occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Gives each test a temporary directory of its own with the tree to pack, a directory for packages
// and one for scratch files. The last two start empty, so a test can list them to see whether a
// failed or interrupted run left something.
class PackageBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.Sub("tree");
    orvex_test::MakeRecordingTree(tree_);
    MakeDirs(tree_ + "/Docs");
    out_ = tmp_.Sub("out");
    MakeDirs(out_);
    scratch_ = tmp_.Sub("scratch");
    MakeDirs(scratch_);
    // Only runs that are given opts_ put their temporary files in scratch_; a check that scratch_
    // is empty means nothing for the others.
    opts_.env = {{"TMPDIR", scratch_}};
  }

  // Several blocks of lbzip2 (900 kB) and pigz (128 kB) each.
  void AddText() {
    WriteFile(tree_ + "/Docs/manual.txt", Text(3 << 20, 1));
    WriteFile(tree_ + "/Docs/notes.txt", Text(700 << 10, 2));
  }

  TempDir tmp_{"ovpack-build"};
  std::string tree_, out_, scratch_;
  RunOptions opts_;
};

TEST_F(PackageBuilderTest, SameBytesOnAnyNumberOfThreadsInAStandardStream) {
  AddText();
  static const struct {
    const char* tag;
    const char* unpack;  // the system's own tool, reading the archive
  } kCases[] = {{"bz2", "bzip2 -dc"}, {"tgz", "gunzip -c"}, {"zst", "zstd -dc"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    const std::string one = out_ + "/one-" + c.tag, three = out_ + "/three-" + c.tag;
    ChildResult r = Ovpack({"build", "--payload", tree_, "--tag", c.tag, "--jobs", "1", "-o", one});
    ASSERT_EQ(0, r.status) << r.err;
    r = Ovpack({"build", "--payload", tree_, "--tag", c.tag, "-j", "3", "-o", three});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(ReadFile(one) == ReadFile(three)) << "the bytes depend on the threads";

    const int nArchive = orvex_test::ReadPackageRecord(one).nArchiveSize;
    ASSERT_GT(nArchive, 0);
    r = RunShell("tail -c " + std::to_string(nArchive) + " '" + one + "' | " + c.unpack +
                 " | tar -xOf - Docs/manual.txt | cmp - '" + tree_ + "/Docs/manual.txt'");
    EXPECT_EQ(0, r.status) << r.out << r.err;
  }
  // bz2: a stream of its own for each 899,000 bytes of the tar stream (3.7
  // MB of text), which the kit's image decodes on several threads.
  const std::string tar = DecodeEveryWay(out_ + "/one-bz2", "bzip2", "bzip2");
  EXPECT_EQ((tar.size() + 898999) / 899000,
            Occurrences(ArchiveOf(out_ + "/one-bz2"), "BZh91AY&SY"));

  // The package runs with the system's bzip2 embedded, unpacking all of it.
  const std::string run = tmp_.Sub("run");
  MakeDirs(run);
  RunOptions inRun;
  inRun.cwd = run;
  ChildResult r = RunProgram({out_ + "/one-bz2"}, inRun);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
  EXPECT_TRUE(ReadFile(run + "/ovsetup/Docs/manual.txt") == ReadFile(tree_ + "/Docs/manual.txt"));

  for (const char* bad : {"0", "-2", "x", "3x", ""}) {
    r = Ovpack({"build", "--payload", tree_, "--tag", "bz2", "--jobs", bad, "-o", out_ + "/bad"});
    EXPECT_EQ(2, r.status) << bad;
    EXPECT_NE(std::string::npos, r.err.find("--jobs")) << r.err;
  }
  EXPECT_FALSE(PathExists(out_ + "/bad"));
}

TEST_F(PackageBuilderTest, ReadyArchivesThatCannotUnpackAreRefused) {
  const std::string text = tmp_.Sub("text");
  WriteFile(text, Text(5000, 3));
  const std::string empty = tmp_.Sub("empty");
  WriteFile(empty, "");
  // Each tool's own format around something that is no tar archive.
  ASSERT_EQ(0, RunShell("cd '" + tmp_.path() + "' && bzip2 -c text > text.bz2 && gzip -c text > " +
                        "text.gz && compress -c text > text.Z && zstd -q -c text > text.zst && " +
                        "tar -C '" + tree_ + "' -cjf good.tbz2 . && head -c 300 good.tbz2 > " +
                        "cut.tbz2 && tar -C '" + tree_ + "' -cf - . | zstd -q -c > good.tzst")
                   .status);
  // Each row fails at one step: nothing in the file, a format the tag's tool does not read, or a
  // sound compressed stream with no tar archive inside. good.tbz2 is intact and fails only under
  // the wrong tag. cut.tbz2 begins like bzip2 and stops after 300 bytes, and its expected message
  // names no tool.
  static const struct {
    const char* tag;
    const char* file;
    const char* message;
  } kCases[] = {
      {"bz2", "empty", "is empty"},          {"tgz", "empty", "is empty"},
      {"tz", "empty", "is empty"},           {"zip", "empty", "is empty"},
      {"bz2", "text", "lbzip2 does not"},    {"tgz", "text", "gzip does not"},
      {"tz", "text", "uncompress does not"}, {"zip", "text", "unzip does not"},
      {"bz2", "text.bz2", "tar does not"},   {"tgz", "text.gz", "tar does not"},
      {"tz", "text.Z", "tar does not"},      {"bz2", "cut.tbz2", "does not accept"},
      {"tgz", "good.tbz2", "gzip does not"}, {"zst", "empty", "is empty"},
      {"zst", "text", "zstd does not"},      {"zst", "text.zst", "tar does not"},
      {"zst", "good.tbz2", "zstd does not"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.file);
    ChildResult r = Ovpack(
        {"build", "--archive", tmp_.Sub(c.file), "--tag", c.tag, "-o", out_ + "/pkg"}, opts_);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // After what the tool itself said.
    EXPECT_NE(std::string::npos, r.err.find("ovpack: the payload archive ")) << r.err;
    EXPECT_TRUE(DirNames(out_).empty());
    EXPECT_TRUE(DirNames(scratch_).empty());
  }
  // The counterpart: archives of the same tree under their right tags are accepted, so the
  // refusals above come from the contents and not from --archive itself.
  ChildResult r = Ovpack(
      {"build", "--archive", tmp_.Sub("good.tbz2"), "--tag", "bz2", "-o", out_ + "/pkg"}, opts_);
  EXPECT_EQ(0, r.status) << r.err;
  r = Ovpack({"build", "--archive", tmp_.Sub("good.tzst"), "--tag", "zst", "-o", out_ + "/zst"},
             opts_);
  EXPECT_EQ(0, r.status) << r.err;
}

// ovpack writes a zstd frame for each 16 MiB: 40 MiB of a repeated 1 MiB
// block make several frames and pack quickly. The package unpacks them with
// the kit's zstd image.
TEST_F(PackageBuilderTest, ZstArchiveOfSeveralPiecesIsTheSameOnAnyNumberOfThreads) {
  std::string blocks;
  const std::string block = RandomBytes(1 << 20, 7);
  for (int i = 0; i < 40; ++i) blocks += block;
  WriteFile(tree_ + "/Docs/blocks.bin", blocks);
  AddText();
  const std::string one = out_ + "/one", four = out_ + "/four";
  ChildResult r = Ovpack({"build", "--payload", tree_, "--tag", "zst", "-j", "1", "-o", one});
  ASSERT_EQ(0, r.status) << r.err;
  r = Ovpack({"build", "--payload", tree_, "--tag", "zst", "--jobs=4", "-o", four});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(ReadFile(one) == ReadFile(four)) << "the bytes depend on the threads";
  // A frame of its own for each 16 MiB of the tar stream.
  const std::string tar = DecodeEveryWay(one, "zstd", "zstd");
  EXPECT_EQ((tar.size() + (16 << 20) - 1) / (16 << 20),
            Occurrences(ArchiveOf(one), std::string("\x28\xb5\x2f\xfd", 4)));

  const std::string run = tmp_.Sub("run");
  MakeDirs(run);
  RunOptions inRun;
  inRun.cwd = run;
  r = RunProgram({four}, inRun);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
  EXPECT_TRUE(ReadFile(run + "/ovsetup/Docs/blocks.bin") == blocks);
  EXPECT_TRUE(ReadFile(run + "/ovsetup/Docs/manual.txt") == ReadFile(tree_ + "/Docs/manual.txt"));
}

// The expected mode is 0777 without the bits of the umask: 0777 & ~027 = 0750, and 0777 & ~002 =
// 0775.
TEST_F(PackageBuilderTest, PackageModeFollowsTheUmask) {
  static const struct {
    const char* umask;
    mode_t mode;
  } kCases[] = {{"022", 0755}, {"027", 0750}, {"077", 0700}, {"002", 0775}};
  for (const auto& c : kCases) {
    const std::string pkg = out_ + "/pkg-" + c.umask;
    // The umask is set in a shell, so the test process keeps its own. exec puts ovpack in the
    // shell's place, and the status is ovpack's.
    ChildResult r =
        RunShell(std::string("umask ") + c.umask + " && exec '" ORVEX_OVPACK "' build --payload '" +
                 tree_ + "' --tag tgz -o '" + pkg + "'");
    ASSERT_EQ(0, r.status) << r.err;
    struct stat st;
    ASSERT_EQ(0, stat(pkg.c_str(), &st));
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so a package that had one
    // of them would fail too.
    EXPECT_EQ(c.mode, st.st_mode & 07777) << "umask " << c.umask;
  }
}

// One line redrawn in place on a terminal, with a summary at the end; not a
// byte of it into a pipe or with --quiet; errors still printed. (tgz: no
// decompressor image, so no warning about one in the 32-bit build.)
TEST_F(PackageBuilderTest, ProgressShowsOnATerminalOnly) {
  AddText();
  const std::string pkg = out_ + "/pkg";
  const std::string dir = tmp_.Sub("x");
  // The order matters: the second row extracts the package that the first one built. The third
  // passes plain text off as a gzip archive to get an error on the terminal, and its null labels
  // mark it as the row that is to be refused.
  static const struct {
    std::vector<std::string> args;
    const char* working;
    const char* done;
  } kCases[] = {
      {{"build", "--payload", tree_, "--tag", "tgz", "-o", pkg},
       "ovpack: packing  ",
       "ovpack: packed "},
      {{"extract", pkg, dir}, "ovpack: extracting  ", "ovpack: extracted "},
      {{"build", "--archive", tree_ + "/Docs/manual.txt", "--tag", "tgz", "-o", out_ + "/no"},
       nullptr,
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> argv = {ORVEX_OVPACK};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::unique_ptr<orvex_test::PtySession> pty = orvex_test::PtySession::Spawn(argv);
    ASSERT_TRUE(pty != nullptr);
    const int status = pty->Wait();
    const std::string& shown = pty->Output();
    if (c.working == nullptr) {
      // Refused: the message stands on a line of its own.
      EXPECT_EQ(1, status);
      const size_t at = shown.find("ovpack: the payload archive");
      ASSERT_NE(std::string::npos, at) << shown;
      // \r goes back to the first column and ESC [ K erases to the end of the line, so after these
      // four characters a message starts on a blank line just as it does after a newline.
      EXPECT_TRUE(at == 0 || shown[at - 1] == '\n' || shown.compare(at - 4, 4, "\r\033[K") == 0)
          << shown;
      continue;
    }
    EXPECT_EQ(0, status) << shown;
    EXPECT_EQ(0u, shown.find(std::string("\r") + c.working)) << shown;
    EXPECT_NE(std::string::npos, shown.find(" of ")) << shown;
    EXPECT_NE(std::string::npos, shown.find("%")) << shown;
    const size_t summary = shown.rfind(std::string("\r") + c.done);
    ASSERT_NE(std::string::npos, summary) << shown;
    EXPECT_NE(std::string::npos, shown.find(" in ", summary)) << shown;
    EXPECT_EQ('\n', shown.back()) << shown;
  }
  orvex_test::RemoveTree(dir);
  ASSERT_EQ(0, unlink(pkg.c_str()));

  // --quiet on a terminal; a pipe without it.
  std::unique_ptr<orvex_test::PtySession> pty = orvex_test::PtySession::Spawn(
      {ORVEX_OVPACK, "build", "--payload", tree_, "--tag", "tgz", "--quiet", "-o", pkg});
  ASSERT_TRUE(pty != nullptr);
  EXPECT_EQ(0, pty->Wait());
  EXPECT_EQ("", pty->Output());
  pty = orvex_test::PtySession::Spawn({ORVEX_OVPACK, "extract", "-q", pkg, dir});
  ASSERT_TRUE(pty != nullptr);
  EXPECT_EQ(0, pty->Wait());
  EXPECT_EQ("", pty->Output());
  orvex_test::RemoveTree(dir);
  // In this order, since list and extract read what build wrote. The package of the quiet build is
  // still there, so this build also replaces an existing file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build", "--payload", tree_, "--tag", "tgz", "-o", pkg},
        {"list", pkg},
        {"extract", pkg, dir}}) {
    ChildResult r = Ovpack(args);
    EXPECT_EQ(0, r.status) << args[0];
    EXPECT_EQ("", r.err) << args[0];
  }
}

// A signal in the middle of a build: the tools are ended and reaped, the
// scratch directory and the partial package are gone, and the status tells
// the signal.
TEST_F(PackageBuilderTest, SignalMidBuildLeavesNothingBehind) {
  // Random bytes keep one compressing thread busy for seconds.
  WriteFile(tree_ + "/Docs/noise.bin", RandomBytes(24 << 20, 4));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      orvex_test::ApplyChildOptions(opts_);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
      orvex_test::ExecArgv({ORVEX_OVPACK, "build", "--payload", tree_, "--tag", "bz2", "--jobs",
                            "1", "-o", out_ + "/pkg"});
    }
    // Wait until tar is at work, ovpack compressing its output.
    std::vector<std::pair<pid_t, std::string>> children;
    bool bBusy = false;
    for (int i = 0; i < 1000 && !bBusy; ++i) {
      children = ChildrenOf(pid);
      for (const auto& c : children) bBusy = bBusy || c.second == "tar";
      if (!bBusy) usleep(10000);
    }
    ASSERT_TRUE(bBusy) << "tar never ran";
    EXPECT_FALSE(DirNames(scratch_).empty()) << "no scratch directory while packing";
    ASSERT_EQ(0, kill(pid, sig));
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st)) << "ended by the signal itself";
    EXPECT_EQ(128 + sig, WEXITSTATUS(st));
    for (const auto& c : children) {
      EXPECT_FALSE(PathExists("/proc/" + std::to_string(c.first))) << c.second << " outlived it";
    }
    EXPECT_TRUE(DirNames(scratch_).empty());
    EXPECT_TRUE(DirNames(out_).empty());
  }
}

}  // namespace
