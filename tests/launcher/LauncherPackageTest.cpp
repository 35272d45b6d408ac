// Real installer packages, made with ovpack from small trees and run in fresh
// directories: what the launcher prints, where and how the second stage
// starts, the exit statuses, and the damaged and hostile cases.
#include <elf.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"
#include "version/PackageInfo.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::ExpectedDots;
using orvex_test::ExtractingLine;
using orvex_test::MakeDirs;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunProgram;
using orvex_test::RunShell;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// Goes in the place of the number 4838 after --silent in the silent mode cases, and the launcher
// has to answer both values with the same quiet run.
const char kPhrase[] = "G_ydgfdl_ggf_OIQP_pul_unam_Pgblr_lgmuwbx";
// Expected right behind the newline that ends the dots when a tree was unpacked but holds no
// second stage. After a failed unpack it must be absent, since the run ends before a second stage
// is looked for.
const char kNotFound[] = "Warning: second stage installer not found!\n";

// The second stage and some messages give the resolved directory, so a temporary directory reached
// through a symbolic link would not compare equal as it stands. When realpath fails, the path
// comes back unchanged and the comparison that uses it shows the difference.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// True when SIGPIPE is among the ignored signals of a "SigIgn:\t<hex>" line.
bool IgnoresSigpipe(const std::string& text) {
  // A text without the line counts as ignoring the signal. The callers expect false, so a record
  // that was not written, or was written without the line, fails the test and does not pass
  // unnoticed.
  size_t at = text.find("SigIgn:");
  if (at == std::string::npos) return true;
  // The 7 is the length of "SigIgn:"; strtoull skips the tab behind it and stops at the end of the
  // hexadecimal digits.
  unsigned long long mask = strtoull(text.c_str() + at + 7, nullptr, 16);
  // Signal n is bit n - 1 of the mask, so SIGPIPE, number 13, is bit 12: a line that ends in 1000
  // gives true, one of zeros gives false.
  return (mask & (1ULL << (13 - 1))) != 0;
}

class LauncherPackageTest : public orvex_test::LauncherFixture {};

// One complete run for each known tag: the output, the directory and arguments the second stage
// saw, the unpacked tree, its mode, and the absence of the temporary image. Zip differs in its
// output because unzip prints its own listing, so there just the start and the end are compared.
TEST_F(LauncherPackageTest, EveryTagUnpacksAndHandsOverWithTheArguments) {
  // A space, a quote, a dollar sign and a semicolon: an argument that passed through a shell
  // unquoted on its way to the second stage would be split, expanded or cut, and its bracketed
  // line in stage2.txt would differ.
  const std::vector<std::string> args = {
      "-d", "/opt/orvex server", "--unknown", "it's $HOME; x", "-p", "4838"};
  for (const char* tag : orvex_test::KnownTags()) {
    SCOPED_TRACE(tag);
    const std::string pkg = Build({"--payload", Tree(), "--tag", tag}, std::string("pkg-") + tag);
    const std::string run = RunDir(std::string("run-") + tag);
    ChildResult r = Run(pkg, args, run);
    EXPECT_EQ(0, r.status) << r.err;

    // The number of dots follows from the archive size in the package's record, so the expected
    // line fits whatever size the archive of this tag came out with.
    const std::string dots = ExtractingLine(ExpectedDots(ArchiveSize(pkg)));
    if (std::string(tag) == "zip") {
      const std::string head = dots + "\nDecompressing files... (please wait)\n";
      EXPECT_EQ(head, r.out.substr(0, head.size()));
      // The search starts behind the launcher's own lines, so the name has to come from what unzip
      // printed. The archive file itself must be gone from the work directory once the run is
      // over, as checked below.
      EXPECT_NE(std::string::npos, r.out.find("mxarchive.zip", head.size())) << r.out;
      EXPECT_EQ("\nSTAGE2\n", r.out.substr(r.out.size() - 8));
      EXPECT_FALSE(PathExists(run + "/ovsetup/mxarchive.zip"));
    } else {
      EXPECT_EQ(dots + "\nSTAGE2\n", r.out);
    }

    std::string record = ReadFile(run + "/stage2.txt");
    // The record starts with the second stage's working directory, followed by one line for each
    // argument. Brackets show where an argument begins and ends, so "/opt/orvex server" has to be
    // one line and not two. The rest of the record holds the SigIgn line, hence the comparison of
    // the start alone.
    std::string expected = RealPath(run) + "/ovsetup\n";
    for (const std::string& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(expected, record.substr(0, expected.size()));
    // An ignored signal stays ignored across exec. If the launcher handed over with SIGPIPE
    // ignored, each program the second stage starts would inherit that, and its pipelines would
    // see write errors where they expect to be ended.
    EXPECT_FALSE(IgnoresSigpipe(record)) << record;

    EXPECT_EQ("payload\n", ReadFile(run + "/ovsetup/readme.txt"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
    struct stat st;
    ASSERT_EQ(0, stat((run + "/ovsetup").c_str(), &st));
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode has to be
    // exactly 0700: nobody but the user can reach or change the tree between the unpacking and the
    // second stage.
    EXPECT_EQ(0700u, st.st_mode & 07777);
  }
}

// The second stage learns the package's archive digest, as the record
// holds it, from ORVEX_PACKAGE_DIGEST; one that the caller's environment
// held is replaced.
TEST_F(LauncherPackageTest, TheSecondStageGetsThePackagesArchiveDigest) {
  // This tree's second stage writes the variable it got to a file. It runs in the work directory,
  // so ../digest.txt lands in the start directory, and a variable that is not set at all would
  // show as "unset".
  const std::string tree = RunDir("digest-tree");
  MakeDirs(tree + "/Bin");
  WriteFile(tree + "/Bin/setup.sh",
            "printf '%s\\n' \"${ORVEX_PACKAGE_DIGEST-unset}\" > ../digest.txt\n", 0644);
  const std::string pkg = Build({"--payload", tree, "--tag", "tgz"}, "pkg-digest");
  const orvex_test::PackageRecord record = orvex_test::ReadPackageRecord(pkg);
  ASSERT_TRUE(record.bFound);
  std::string hex;
  // Room for two hexadecimal digits and the terminating NUL that snprintf writes; the byte 0x0a
  // becomes "0a", with its leading zero kept.
  char sz[3];
  for (uint8_t b : record.layout.abArchiveDigest) {
    snprintf(sz, sizeof sz, "%02x", b);
    hex += sz;
  }
  const std::string run = RunDir("run-digest");
  RunOptions opts;
  opts.cwd = run;
  // The stale value is set before the launcher starts. If the launcher kept it, or merely added a
  // second entry of the same name behind it, the second stage could read this text in place of the
  // digest.
  opts.env = {{"ORVEX_PACKAGE_DIGEST", "stale; from another package"}};
  ChildResult r = RunProgram({pkg, "-s"}, opts);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(hex + "\n", ReadFile(run + "/digest.txt"));
  // A SHA-256 digest has 32 bytes and so 64 digits. Without this, an empty digest on both sides
  // would compare equal above.
  EXPECT_EQ(64u, hex.size());
}

// The launcher is silent when one of the silent options comes first and an accepted value stands
// directly behind it. A wrong value (4839), or another option in between (-s -p 4838), leaves the
// run as loud as without it. The second stage's own output appears in both kinds of run.
TEST_F(LauncherPackageTest, SilentModePrintsNothingOfTheLaunchersOwn) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const std::string full = ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n";
  // Each case needs at least two arguments, because the failure message below prints args[1].
  static const struct {
    std::vector<std::string> args;
    bool silent;
  } kCases[] = {
      {{"-s", "4838"}, true},  {{"--silent", kPhrase}, true}, {{"/s", "4838", "-d", "x"}, true},
      {{"-p", "4838"}, false}, {{"-s", "4839"}, false},       {{"-s", "-p", "4838"}, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string run = RunDir("run" + std::to_string(n++));
    ChildResult r = Run(pkg, c.args, run);
    EXPECT_EQ(0, r.status) << c.args[0];
    EXPECT_EQ(c.silent ? "STAGE2\n" : full, r.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ("", r.err);
  }
}

// unzip lists what it unpacks on standard output; a silent run shows only
// the second stage's output, and without -s the listing is there.
TEST_F(LauncherPackageTest, SilentZipPackagePrintsNoListing) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "zip"}, "pkg");
  ChildResult r = Run(pkg, {"-s", "4838"}, RunDir("quiet"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("STAGE2\n", r.out);
  EXPECT_EQ("", r.err);
  // The same package without the silent pair. The payload's file name readme.txt serves as the
  // sign that unzip's listing got through, which shows that the quiet run above had something to
  // hold back.
  r = Run(pkg, {}, RunDir("loud"));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("readme.txt")) << r.out;
}

// The order is Bin/setup, then Bin/setup.sh, then Bin/setup.pl, and one that cannot be started
// gives way to the next. Each candidate prints its own word and its $0, so the output tells which
// one ran and by what path. echo and the Perl string join arguments with spaces; that "a b" stays
// one argument is shown by the test of every tag.
TEST_F(LauncherPackageTest, SecondStageCandidatesAreTriedInOrder) {
  const std::string program = "#!/bin/sh\necho PROGRAM \"$0\" \"$@\"\n";
  const std::string script = "echo SCRIPT \"$0\" \"$@\"\n";
  const std::string perl = "print \"PERL $0 @ARGV\\n\";\n";
  static const struct {
    // The flags choose which files go into the tree's Bin directory. program and badProgram both
    // write Bin/setup, so a case may set just one of them.
    const char* name;
    bool program, badProgram, sh, pl;
    const char* expected;
  } kCases[] = {
      {"both", true, false, true, false, "PROGRAM ./Bin/setup a b -x"},
      {"program-only", true, false, false, false, "PROGRAM ./Bin/setup a b -x"},
      {"sh-only", false, false, true, false, "SCRIPT ./Bin/setup.sh a b -x"},
      {"pl-only", false, false, false, true, "PERL ./Bin/setup.pl a b -x"},
      {"unstartable-program", false, true, true, false, "SCRIPT ./Bin/setup.sh a b -x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string tree = tmp_.Sub(std::string("tree-") + c.name);
    MakeDirs(tree + "/Bin");
    // The program goes in without execute permission; the launcher adds it.
    if (c.program) WriteFile(tree + "/Bin/setup", program, 0644);
    // The mode allows execution but the content is neither an ELF program nor a "#!" script, so
    // the kernel refuses to start it. The launcher has to go on to setup.sh and not end the run
    // there.
    if (c.badProgram) WriteFile(tree + "/Bin/setup", "\x01\x02 not a program\n", 0755);
    if (c.sh) WriteFile(tree + "/Bin/setup.sh", script, 0644);
    if (c.pl) WriteFile(tree + "/Bin/setup.pl", perl, 0644);
    const std::string pkg =
        Build({"--payload", tree, "--tag", "tgz"}, std::string("pkg-") + c.name);
    ChildResult r = Run(pkg, {"a b", "-x"}, RunDir(std::string("run-") + c.name));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\n" + c.expected + "\n", r.out);
  }
}

// Nothing was installed: no success, whether anybody reads the warning or
// not.
TEST_F(LauncherPackageTest, MissingSecondStageWarnsAndEndsWith255) {
  // The tree has no Bin directory, so the unpacking succeeds and the search for a second stage
  // finds nothing. The status is 255 all the same.
  const std::string tree = tmp_.Sub("bare");
  MakeDirs(tree + "/Docs");
  WriteFile(tree + "/Docs/readme", "no installer here\n");
  const std::string archive = tmp_.Sub("bare.tgz");
  ASSERT_EQ(0, orvex_test::RunShell("tar -C '" + tree + "' -czf '" + archive + "' Docs").status);
  // ovpack build refuses such an archive; the package is put together here.
  const std::string pkg = tmp_.Sub("pkg");
  ASSERT_TRUE(
      orvex_test::AssemblePackage(ORVEX_LAUNCHER_TEMPLATE, "", ReadFile(archive), "tgz", pkg));

  ChildResult r = Run(pkg, {}, RunDir("loud"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\n" + kNotFound, r.out);
  // The unpacked tree stays in place, since the unpacking itself was good; a failed search does
  // not clear the work directory.
  EXPECT_EQ("no installer here\n", ReadFile(tmp_.Sub("loud/ovsetup/Docs/readme")));

  // In a silent run even the warning is held back, so the exit status is all that tells the caller
  // nothing was installed.
  r = Run(pkg, {"-s", "4838"}, RunDir("quiet"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
}

// Archives that are no archive at all show the progress arithmetic: the
// dots appear while the bytes go in, then the unpacking fails, and the
// message names the step that failed.
TEST_F(LauncherPackageTest, DotsFollowTheArchiveSizeAndAFailedUnpackEndsWith255) {
  // The counts are written out here and not taken from ExpectedDots, so the test does not depend
  // on that helper. They fit one dot for each piece of size / 20 bytes, at least 1: 7 and 25 bytes
  // go one by one, 1000 bytes are 20 pieces of 50, and 1019 bytes are 20 such pieces and a rest of
  // 19, which makes 21.
  static const struct {
    int size;
    int dots;
  } kCases[] = {{0, 0}, {7, 7}, {25, 25}, {1000, 20}, {1019, 21}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    // ovpack build refuses such archives; the package is put together here.
    const std::string pkg = tmp_.Sub("pkg" + std::to_string(c.size));
    ASSERT_TRUE(orvex_test::AssemblePackage(
        ORVEX_LAUNCHER_TEMPLATE, "", std::string(static_cast<size_t>(c.size), 'x'), "tgz", pkg));
    // The expected dots depend on the size in the record, so a package put together with another
    // size would make the rest of the case meaningless.
    ASSERT_EQ(c.size, ArchiveSize(pkg));
    const std::string run = RunDir("run" + std::to_string(c.size));
    ChildResult r = Run(pkg, {}, run);
    EXPECT_EQ(255, r.status);
    // The newline in front of the message ends the line of dots, so all the dots have been printed
    // before the failure is reported. That holds for the empty archive too, which shows none.
    EXPECT_EQ(
        ExtractingLine(c.dots) +
            "\nError: unpacking the payload archive failed: gunzip ended with exit status 1\n",
        r.out);
    EXPECT_EQ(std::string::npos, r.out.find(kNotFound));
  }
}

// The decompressor exits without reading its input, so the launcher finds itself writing to a pipe
// that has no reader. It has to take this as a write error and report the decompressor's status;
// being ended by SIGPIPE would give no message and leave the temporary image behind.
TEST_F(LauncherPackageTest, DecompressorThatDiesEarlyEndsWith255NotSigpipe) {
  const std::string tree = tmp_.Sub("big");
  orvex_test::MakeRecordingTree(tree);
  // Random bytes keep their size under compression. The archive must be well above what a pipe
  // buffers (64 KiB by default on Linux), or the launcher could write all of it before the
  // decompressor is gone and never meet the broken pipe.
  WriteFile(tree + "/noise.bin", orvex_test::Incompressible(1 << 20));
  const std::string quitter = tmp_.Sub("quitter");
  // It runs in the work directory, which goes with the failed run.
  WriteFile(quitter, "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > ../dec-sigign.txt\nexit 3\n",
            0755);
  const std::string pkg =
      Build({"--payload", tree, "--tag", "bz2", "--decompressor", quitter}, "pkg");
  // Guards the premise of the test: more than 512 KiB have to go through the pipe.
  ASSERT_GT(ArchiveSize(pkg), 1 << 19);

  const std::string run = RunDir("run");
  ChildResult r = Run(pkg, {}, run);
  EXPECT_EQ(255, r.status) << "signal " << r.signal;
  EXPECT_NE(std::string::npos,
            r.out.find("\nError: unpacking the payload archive failed: the decompressor ended "
                       "with exit status 3\n"))
      << r.out;
  EXPECT_FALSE(PathExists(run + "/stage2.txt"));
  EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  const std::string sigign = ReadFile(run + "/dec-sigign.txt");
  // Tells a script that did not run, or could not write its file, apart from one that ran with
  // SIGPIPE ignored; the check below would fail for both.
  EXPECT_FALSE(sigign.empty());
  EXPECT_FALSE(IgnoresSigpipe(sigign)) << sigign;

  r = Run(pkg, {"-s", "4838"}, RunDir("quiet"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
}

// tar may be content with what it got; the decompressor's own failure still
// counts.
TEST_F(LauncherPackageTest, DecompressorFailureCountsEvenWhenTarIsContent) {
  // This decompressor writes the whole, correct tar stream and then ends with 1. tar unpacks
  // everything and is content, so the launcher can learn of the failure only by looking at the
  // status of each process of the pipeline.
  const std::string liar = tmp_.Sub("liar");
  WriteFile(liar, "#!/bin/sh\nbzip2 \"$@\"\nexit 1\n", 0755);
  const std::string pkg =
      Build({"--payload", Tree(), "--tag", "bz2", "--decompressor", liar}, "pkg");
  const std::string run = RunDir("run");
  ChildResult r = Run(pkg, {}, run);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) +
                "\nError: unpacking the payload archive failed: the decompressor ended with "
                "exit status 1\n",
            r.out);
  EXPECT_TRUE(PathExists(run + "/ovsetup/Bin/setup.sh")) << "tar did unpack";
  // The tree is complete on disk, yet the second stage must not start: after a failed decompressor
  // nothing vouches for what tar received.
  EXPECT_FALSE(PathExists(run + "/stage2.txt"));
}

TEST_F(LauncherPackageTest, TruncatedPackageNeverStartsTheSecondStage) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const std::string whole = ReadFile(pkg);

  // The tail is gone: the file is shorter than the launcher and the pieces
  // the record tells of, which is said before anything is written.
  const std::string cut = tmp_.Sub("cut");
  // With a file of 5000 bytes, say, this leaves 4900, and the message has to read "it holds 4900
  // of its 5000 bytes".
  WriteFile(cut, whole.substr(0, whole.size() - 100), 0755);
  std::string run = RunDir("run-cut");
  ChildResult r = Run(cut, {}, run);
  EXPECT_EQ(255, r.status);
  // No dots, because the sizes are compared before the first byte of the archive is copied. That
  // is also why neither the work directory nor the temporary image exists afterwards.
  EXPECT_EQ(ExtractingLine(0) +
                "\nError: the installer package is incomplete (cut short): it holds " +
                std::to_string(whole.size() - 100) + " of its " + std::to_string(whole.size()) +
                " bytes. Download it again.\n",
            r.out);
  EXPECT_FALSE(PathExists(run + "/stage2.txt"));
  EXPECT_FALSE(PathExists(run + "/ovsetup"));
  EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));

  // The file is shorter than the two pieces it claims to carry.
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
  const std::string shorter = tmp_.Sub("shorter");
  WriteFile(shorter, whole, 0755);
  // The record now claims an archive as long as the whole file. Together with the launcher and the
  // decompressor that is more than the file can hold, though not a byte of it is missing.
  ASSERT_TRUE(orvex_test::PatchPackageRecord(shorter, static_cast<int32_t>(whole.size()),
                                             rec.nDecompressorSize, "bz2"));
  run = RunDir("run-short");
  r = Run(shorter, {}, run);
  EXPECT_EQ(255, r.status);
  // The claimed total depends on the sizes of the launcher and the decompressor, so the comparison
  // stops in front of that number.
  const std::string head = ExtractingLine(0) +
                           "\nError: the installer package is incomplete (cut short): it holds " +
                           std::to_string(whole.size()) + " of its ";
  EXPECT_EQ(head, r.out.substr(0, head.size())) << r.out;
  EXPECT_FALSE(PathExists(run + "/ovsetup"));
  EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));

  r = Run(shorter, {"--silent", "4838"}, RunDir("run-short-quiet"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
}

TEST_F(LauncherPackageTest, LinkPlantedAtTheTemporaryImageIsNotFollowed) {
  // The start directory may already hold a link under the name of the temporary image. Opened for
  // writing through it, an existing target would be overwritten and a dangling one would be
  // created; the two cases look for one effect each. The run itself has to succeed, and the link
  // has to be gone.
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  static const struct {
    const char* name;
    bool dangling;
  } kCases[] = {{"to-file", false}, {"dangling", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string run = RunDir(std::string("run-") + c.name);
    const std::string victim = run + "/victim";
    if (!c.dangling) WriteFile(victim, "keep me\n");
    ASSERT_EQ(0, symlink(victim.c_str(), (run + "/xxextract.tmp").c_str()));
    ChildResult r = Run(pkg, {}, run);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out);
    if (c.dangling) {
      EXPECT_FALSE(PathExists(victim));
    } else {
      EXPECT_EQ("keep me\n", ReadFile(victim));
    }
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }
}

// Whoever can write to the start directory can give the name
// "xxextract.tmp" to a file of theirs once the image is written there; what
// runs is the image all the same, or nothing. The launcher is stopped for
// the swap as soon as it has written the image, and a leftover tree to
// remove keeps it a while between the write and the run.
TEST_F(LauncherPackageTest, SwappedTemporaryImageNameRunsNothingElse) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const std::string run = RunDir("run");
  // The marker lies outside the start directory, so nothing the launcher removes there can hide
  // that the planted file ran.
  const std::string marker = tmp_.Sub("planted-ran");
  const std::string planted = tmp_.Sub("planted");
  // After leaving its mark the planted program does the work of the real decompressor. A run that
  // used it would look like a good one, so the marker is what decides.
  WriteFile(planted, "#!/bin/sh\n: > '" + marker + "'\nexec bzip2 -dc\n", 0755);
  // The 3000 empty files make the removal of the old tree take long enough for the swap to fall
  // between the writing of the image and its start.
  ASSERT_EQ(0, RunShell("mkdir -p '" + run + "/ovsetup/old' && cd '" + run +
                        "/ovsetup/old' && seq 1 3000 | xargs touch")
                   .status);
  // The watch is in place before the fork, so the launcher cannot write the image unseen.
  // IN_CLOSE_WRITE comes when a file opened for writing is closed, which is when the image is
  // complete. The descriptor does not block, so a read without events cannot hang the test.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, run.c_str(), IN_CLOSE_WRITE), 0);
  const std::string out = tmp_.Sub("out");
  // Output still in the stdio buffers would be copied into the child by fork and could be written
  // twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The output goes to a file and not a pipe, since the parent is busy with the watch and reads
    // nothing until the child has ended.
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(125);
    RunOptions opts;
    opts.cwd = run;
    orvex_test::ApplyChildOptions(opts);
    orvex_test::ExecArgv({pkg});
  }
  bool swapped = false;
  // Gives up after 2000 rounds of at most 10 ms each, about 20 seconds, so a launcher that never
  // writes the image fails the assertion on swapped and does not hang the test.
  for (int waited = 0; !swapped && waited < 20000; waited += 10) {
    struct pollfd p = {watch, POLLIN, 0};
    if (poll(&p, 1, 10) != 1) continue;
    // The buffer is read as inotify_event structures, so it needs their alignment. One read may
    // bring several events, each followed by a name of e->len bytes, padding included; the loop
    // therefore steps by sizeof *e + e->len and not by a fixed size.
    alignas(struct inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(events + at);
      // An event with a length of 0 carries no name to compare. The test of swapped keeps a later
      // event of the same read from trying the rename again, when the planted file is already gone
      // from its first place.
      if (!swapped && e->len > 0 && strcmp(e->name, "xxextract.tmp") == 0) {
        kill(pid, SIGSTOP);
        // rename puts the planted file in place of the image in one step, so the name is at no
        // moment missing. The planted file brings its own mode 0755 and could be run at once.
        swapped = rename(planted.c_str(), (run + "/xxextract.tmp").c_str()) == 0;
        kill(pid, SIGCONT);
      }
      at += static_cast<ssize_t>(sizeof *e + e->len);
    }
  }
  close(watch);
  int status = 0;
  // The child is waited for before the assertion on swapped, so it is reaped even when the swap
  // did not succeed.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(PathExists(marker)) << "the planted file ran";
  const std::string text = ReadFile(out);
  // A signal is turned into 128 plus its number, as a shell does, so a launcher that was killed
  // gives neither 0 nor 255 and fails below.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Two endings are right: the launcher runs the image it wrote although the name now belongs to
  // another file, or it notices the swap and refuses. In the second case no dot may have appeared,
  // as nothing was fed to a decompressor.
  if (code == 0) {
    EXPECT_NE(std::string::npos, text.find("STAGE2")) << text;
  } else {
    EXPECT_EQ(255, code) << text;
    EXPECT_EQ(ExtractingLine(0) +
                  "\nError: xxextract.tmp was replaced by another file after it was written; "
                  "nothing of it was run\n",
              text);
  }
}

// Where no /proc is mounted (a bare chroot), the image runs by its path.
TEST_F(LauncherPackageTest, WithoutProcTheImageRunsByItsPath) {
  if (geteuid() != 0 || RunShell("command -v unshare").status != 0) {
    GTEST_SKIP() << "needs root and unshare for a mount namespace without /proc";
  }
  for (const char* tag : {"bz2", "zip"}) {
    SCOPED_TRACE(tag);
    const std::string pkg = Build({"--payload", Tree(), "--tag", tag}, std::string("pkg-") + tag);
    const std::string run = RunDir(std::string("run-") + tag);
    // The directory and the package reach the inner shell as $0 and $1 and are not pasted into its
    // script. Private propagation keeps the unmounting inside the new namespace, so the machine's
    // own /proc stays mounted; umount -l detaches it even while it is in use.
    ChildResult r = RunShell(
        "unshare --mount --propagation private sh -c 'umount -l /proc && "
        "cd \"$0\" && exec \"$1\" -s 4838' '" +
        run + "' '" + pkg + "'");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("STAGE2\n", r.out) << r.err;
    EXPECT_EQ("payload\n", ReadFile(run + "/ovsetup/readme.txt"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }
}

TEST_F(LauncherPackageTest, TemporaryImageThatCannotBeCreatedEndsWith255) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  for (bool silent : {false, true}) {
    const std::string run = RunDir(silent ? "quiet" : "loud");
    // A directory stands where the image should go. It cannot be unlinked like a file, and as it
    // is not empty it could not be removed by rmdir either, so creating the image fails with "File
    // exists".
    MakeDirs(run + "/xxextract.tmp");
    WriteFile(run + "/xxextract.tmp/inside", "x");
    ChildResult r =
        Run(pkg, silent ? std::vector<std::string>{"-s", "4838"} : std::vector<std::string>{}, run);
    EXPECT_EQ(255, r.status);
    if (silent) {
      EXPECT_EQ("", r.out);
    } else {
      EXPECT_EQ(ExtractingLine(0) + "\nError: cannot create xxextract.tmp (File exists)\n", r.out);
    }
    EXPECT_FALSE(PathExists(run + "/stage2.txt"));
    // The launcher must not clear the obstacle away recursively: what the directory holds belongs
    // to someone else, and it is untouched after the failed run.
    EXPECT_EQ("x", ReadFile(run + "/xxextract.tmp/inside"));
  }
}

// A start directory that the user cannot write to: silent, the run ends as
// before; otherwise the message names the directory.
TEST_F(LauncherPackageTest, ReadOnlyStartDirectoryIsNamedInTheMessage) {
  if (!orvex_test::CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  // The package is run as the user nobody, who has to be able to pass through the temporary
  // directory to reach it; otherwise the run would fail before the launcher starts.
  chmod(tmp_.path().c_str(), 0755);
  // A bz2 package writes its decompressor image before it makes the work directory, so the image
  // is what fails first. A tgz package needs no image and fails at ./ovsetup.
  static const struct {
    const char* tag;
    const char* first;  // what the run cannot create first
  } kCases[] = {{"bz2", "xxextract.tmp"}, {"tgz", "./ovsetup"}};
  for (const auto& c : kCases) {
    const std::string pkg =
        Build({"--payload", Tree(), "--tag", c.tag}, std::string("pkg-") + c.tag);
    for (bool silent : {false, true}) {
      SCOPED_TRACE(std::string(c.tag) + (silent ? " silent" : ""));
      const std::string run = RunDir(std::string("ro-") + c.tag + (silent ? "-s" : ""));
      ChildResult r =
          RunAs(orvex_test::NobodyUid(), pkg,
                silent ? std::vector<std::string>{"-s", "4838"} : std::vector<std::string>{}, run);
      EXPECT_EQ(255, r.status);
      // The directory is expected by its resolved path, because the message names where the run
      // really is and not just ".".
      EXPECT_EQ(silent ? ""
                       : ExtractingLine(0) + "\nError: cannot create " + c.first + " in " +
                             RealPath(run) +
                             ": the installer package unpacks into the directory it is started "
                             "from, which must be writable (Permission denied)\n",
                r.out);
      EXPECT_EQ(std::vector<std::string>(), orvex_test::DirNames(run));
    }
  }
}

// The head of an ELF program of the class and machine, with a program
// header naming the loader interp unless that is empty: all that the
// launcher looks at before it runs a decompressor image.
template <typename Ehdr, typename Phdr>
std::string ElfHead(unsigned char elfClass, unsigned machine, const std::string& interp) {
  Ehdr header;
  // Fields not set below stay zero. Thus e_phoff and e_phnum are 0 for a program without a loader,
  // which says that there are no program headers.
  memset(&header, 0, sizeof header);
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elfClass;
  // The fields are stored in the byte order of the machine that runs the test, so this mark is
  // true on a little-endian one, as the x86 machines of this test are.
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = static_cast<decltype(header.e_machine)>(machine);
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  header.e_phentsize = sizeof(Phdr);
  std::string head(reinterpret_cast<const char*>(&header), sizeof header);
  if (interp.empty()) return head + std::string(4096, '\0');
  Phdr program;
  memset(&program, 0, sizeof program);
  program.p_type = PT_INTERP;
  // The loader's name lies directly behind the two headers: at 64 + 56 = 120 in a 64-bit image, at
  // 52 + 32 = 84 in a 32-bit one.
  program.p_offset = sizeof header + sizeof program;
  // The size of the name counts its terminating NUL; the first of the zeros appended at the end
  // serves as that byte.
  program.p_filesz = interp.size() + 1;
  header.e_phoff = sizeof header;
  header.e_phnum = 1;
  // head holds a copy of the header made before e_phoff and e_phnum were set, so it has to be
  // filled again from the finished header.
  head.assign(reinterpret_cast<const char*>(&header), sizeof header);
  return head + std::string(reinterpret_cast<const char*>(&program), sizeof program) + interp +
         std::string(4096, '\0');
}

// A decompressor image that this machine cannot run is refused before
// anything is written, with what it is for or what it lacks; the shell
// would call it a missing file or try it as a script.
TEST_F(LauncherPackageTest, DecompressorForAnotherMachineIsRefused) {
  // The archive is a sound one, so the image is the one thing in these packages that the launcher
  // can object to.
  const std::string archive = tmp_.Sub("archive.tbz");
  ASSERT_EQ(0, RunShell("tar -C '" + Tree() + "' -cjf '" + archive + "' .").status);
  // The class byte of the launcher's own ELF header tells which of the two x86 machines this build
  // is for; the expected messages, and the image of the last case, follow from it.
  const bool native64 = ReadFile(ORVEX_LAUNCHER_TEMPLATE)[EI_CLASS] == ELFCLASS64;
  const std::string own = native64 ? "x86-64" : "Intel 80386";
  const std::string other = native64 ? "Intel 80386" : "x86-64";
  const std::string loader = "/lib/orvex-no-such-loader.so.2";
  // The numbers in the messages are the e_machine values: 183 is EM_AARCH64 and 40 is EM_ARM. The
  // last case is of the other x86 class, which a 64-bit kernel may well run, so it is refused for
  // the loader it names and not for its machine.
  const struct {
    const char* name;
    std::string image;
    std::string said;
  } kCases[] = {
      {"aarch64", ElfHead<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_AARCH64, ""),
       "it is a program for the machine number 183 (64-bit), and this installer package is for " +
           own},
      {"arm", ElfHead<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, ""),
       "it is a program for the machine number 40 (32-bit), and this installer package is for " +
           own},
      {"loader-missing",
       native64 ? ElfHead<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_386, loader)
                : ElfHead<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_X86_64, loader),
       "it is a program for " + other + " that needs " + loader + " (No such file or directory)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string imagePath = tmp_.Sub(std::string("image-") + c.name);
    WriteFile(imagePath, c.image, 0755);
    const std::string pkg = Assemble(archive, "bz2", imagePath, std::string("pkg-") + c.name);
    const std::string run = RunDir(std::string("run-") + c.name);
    ChildResult r = Run(pkg, {}, run);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(ExtractingLine(0) +
                  "\nError: the decompressor image cannot run on this machine: " + c.said + "\n",
              r.out);
    EXPECT_EQ(std::vector<std::string>(), orvex_test::DirNames(run));
  }
}

TEST_F(LauncherPackageTest, CurrentDirectoryWithShellCharactersStillWorks) {
  for (const char* tag : {"bz2", "zip"}) {
    SCOPED_TRACE(tag);
    const std::string pkg = Build({"--payload", Tree(), "--tag", tag}, std::string("pkg-") + tag);
    // A space, a quote, a dollar sign, a semicolon and backquotes stand in the path of the start
    // directory. A command line put together from that path without quoting would break or run
    // something else.
    const std::string run = RunDir(std::string("a b'c$d;e `x` ") + tag);
    ChildResult r = Run(pkg, {"one"}, run);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The 15 is the length of "/ovsetup\n[one]\n", 9 and 6 characters, so exactly the directory
    // line and the single argument are compared.
    EXPECT_EQ(RealPath(run) + "/ovsetup\n[one]\n",
              ReadFile(run + "/stage2.txt").substr(0, RealPath(run).size() + 15));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }
}

TEST_F(LauncherPackageTest, LeftoversOfAnEarlierRunAreReplaced) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const std::string run = RunDir("run");
  // The old tree is nested, so it has to be removed recursively; the old image has mode 0600 and
  // other content, so using it again would fail. Both must be replaced without a word in the
  // output.
  MakeDirs(run + "/ovsetup/Old/deep");
  WriteFile(run + "/ovsetup/Old/deep/stale", "stale");
  WriteFile(run + "/xxextract.tmp", "stale image", 0600);
  ChildResult r = Run(pkg, {}, run);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out);
  EXPECT_FALSE(PathExists(run + "/ovsetup/Old"));
  EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
}

TEST_F(LauncherPackageTest, UnknownTagLeavesAnEmptyWorkDirectory) {
  // The package is built with a good tag and its record is then changed, so everything but the tag
  // is in order. "BZ2" shows that tags are compared with their case, and "tar" that a plausible
  // name is not enough.
  const std::string pkg = Build({"--payload", Tree(), "--tag", "tgz"}, "pkg");
  for (const char* tag : {"BZ2", "tar"}) {
    SCOPED_TRACE(tag);
    const std::string bad = tmp_.Sub(std::string("bad-") + tag);
    WriteFile(bad, ReadFile(pkg), 0755);
    ASSERT_TRUE(orvex_test::PatchPackageRecord(bad, ArchiveSize(pkg), 0, tag));
    const std::string run = RunDir(std::string("run-") + tag);
    ChildResult r = Run(bad, {}, run);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(ExtractingLine(0) + "\nError: Internal error -- unknown archive type\n", r.out);
    EXPECT_TRUE(PathExists(run + "/ovsetup"));
    // rmdir removes just an empty directory, so its success shows that the work directory was made
    // and nothing was unpacked into it.
    EXPECT_EQ(0, orvex_test::RunShell("rmdir '" + run + "/ovsetup'").status) << "not empty";
  }
}

TEST_F(LauncherPackageTest, WorkDirectoryThatCannotBeCreatedEndsWith255) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "tgz"}, "pkg");
  const std::string gone = tmp_.Sub("gone");
  for (bool silent : {false, true}) {
    // The current directory is removed under the launcher: nothing can be
    // created in it.
    ChildResult r = orvex_test::RunInChild([&]() {
      // This runs in the child, so the test's own working directory does not change. The directory
      // is made anew in each round, since the child removes it again before it starts the
      // launcher.
      MakeDirs(gone);
      // The statuses 100 and 101 mark a failed preparation and a failed exec, which would
      // otherwise be hard to tell from the launcher's own 255.
      if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(100);
      if (silent) {
        execl(pkg.c_str(), pkg.c_str(), "-s", "4838", static_cast<char*>(nullptr));
      } else {
        execl(pkg.c_str(), pkg.c_str(), static_cast<char*>(nullptr));
      }
      _exit(101);
    });
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(silent ? "" : ExtractingLine(0) + "\nError: mkdir failed", r.out);
  }
}

// gzip's status 2 (trailing garbage ignored) and unzip's status 1 (an
// absolute member name stripped) are warnings about a tree that was
// unpacked: the second stage starts.
TEST_F(LauncherPackageTest, GzipAndUnzipWarningsHandOver) {
  const std::string tgz = tmp_.Sub("garbage.tgz");
  ASSERT_EQ(0,
            orvex_test::RunShell("tar -C '" + Tree() + "' -czf '" + tgz +
                                 "' Bin readme.txt && printf 'trailing junk\\n' >> '" + tgz + "'")
                .status);
  // Makes sure that the gzip at hand really ends with 2 for this file; if it did not, the case
  // would pass without testing the warning.
  ASSERT_EQ(2, orvex_test::RunShell("gzip -dc < '" + tgz + "' > /dev/null").status);

  const std::string zip = tmp_.Sub("absolute.zip");
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr(zipfile.ZipInfo('/absolute-name.txt'), 'stripped\\n')\n"
      "z.writestr('Bin/setup.sh', open(sys.argv[2]).read())\n"
      "z.close()\n";
  WriteFile(tmp_.Sub("mkzip.py"), script);
  ASSERT_EQ(0, RunProgram({"python3", tmp_.Sub("mkzip.py"), zip, Tree() + "/Bin/setup.sh"}).status);

  static const struct {
    const char* tag;
    const char* archive;
    const char* unpacked;
  } kCases[] = {{"tgz", "garbage.tgz", "readme.txt"}, {"zip", "absolute.zip", "absolute-name.txt"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    // The finished archives go in through --archive, because packing a tree would give archives
    // without the oddities that cause the warnings.
    const std::string pkg =
        Build({"--archive", tmp_.Sub(c.archive), "--tag", c.tag}, std::string("pkg-") + c.tag);
    const std::string run = RunDir(std::string("run-") + c.tag);
    ChildResult r = Run(pkg, {}, run);
    EXPECT_EQ(0, r.status) << r.out;
    // The minimum keeps the start of the substring inside the output when fewer than 8 characters
    // were printed, so the comparison fails and substr does not throw.
    EXPECT_EQ("\nSTAGE2\n", r.out.substr(r.out.size() - std::min<size_t>(8, r.out.size())))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Error")) << r.out;
    EXPECT_TRUE(PathExists(run + "/ovsetup/" + c.unpacked));
    EXPECT_TRUE(PathExists(run + "/stage2.txt"));
  }
}

// Each case makes one step of the unpacking fail in its own way, and the message has to name that
// step and tell an exit status from a signal. The second stage must not start and the temporary
// image must be gone in each of them.
TEST_F(LauncherPackageTest, FailedStepIsNamedWithHowItEnded) {
  const std::string junk = tmp_.Sub("junk");
  WriteFile(junk, std::string(100, 'x'));
  const std::string notTar = tmp_.Sub("not-tar.bz2");
  // 5000 times the letter x, compressed properly: bzip2 ends with 0 and the failure is tar's
  // alone.
  ASSERT_EQ(
      0, orvex_test::RunShell("head -c 5000 /dev/zero | tr '\\0' x | bzip2 -c > '" + notTar + "'")
             .status);
  const std::string killed = tmp_.Sub("killed");
  WriteFile(killed, "#!/bin/sh\nkill -KILL $$\n", 0755);
  // It reads all of its input before it ends with 2, so the launcher meets no broken pipe and the
  // status is the one sign of failure.
  const std::string failing = tmp_.Sub("failing");
  WriteFile(failing, "#!/bin/sh\ncat > /dev/null\nexit 2\n", 0755);
  // ovpack build refuses these archives: the packages are put together here.
  const std::string bzip2 = orvex_test::RunShell("command -v bzip2 | tr -d '\\n'").out;
  const std::string unzip = orvex_test::RunShell("command -v unzip | tr -d '\\n'").out;
  const struct {
    std::string archive;
    const char* tag;
    std::string decompressor;
    const char* why;
  } kCases[] = {
      {junk, "tgz", "", "gunzip ended with exit status 1"},
      {junk, "tz", "", "uncompress ended with exit status 1"},
      {junk, "zip", unzip, "unzip ended with exit status 9"},
      {notTar, "bz2", bzip2, "tar ended with exit status 2"},
      {notTar, "bz2", killed, "the decompressor was ended by signal 9 (Killed)"},
      // gzip's warning status is no warning of another tool.
      {notTar, "bz2", failing, "the decompressor ended with exit status 2"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string pkg = Assemble(c.archive, c.tag, c.decompressor, "pkg" + std::to_string(n));
    const std::string run = RunDir("run" + std::to_string(n++));
    ChildResult r = Run(pkg, {}, run);
    EXPECT_EQ(255, r.status);
    const std::string tail =
        std::string("\nError: unpacking the payload archive failed: ") + c.why + "\n";
    // Only the end is compared, since the dots, and for zip what unzip itself prints, come before
    // it.
    EXPECT_EQ(tail, r.out.substr(r.out.size() - std::min(tail.size(), r.out.size()))) << r.out;
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
    EXPECT_FALSE(PathExists(run + "/stage2.txt"));
  }
}

// Found through the search path, argv[0] holds only the name; a file of
// that name in the current directory, executable or not, is some other
// file and is never read (let alone its second stage run).
TEST_F(LauncherPackageTest, PlantedFileUnderThePackagesNameIsNeverRead) {
  // The directory has to exist before the package is built into it as bin/orvex-setup.
  const std::string dir = tmp_.Sub("bin");
  MakeDirs(dir);
  const std::string pkg = Build({"--payload", Tree(), "--tag", "tgz"}, "bin/orvex-setup");
  const std::string planted = tmp_.Sub("planted");
  MakeDirs(planted + "/Bin");
  WriteFile(planted + "/Bin/setup.sh", "echo PLANTED; : > ../planted-ran\n");
  const std::string plantedPkg = Build({"--payload", planted, "--tag", "tgz"}, "planted.bin");
  // The two modes give the start directories the names run420 and run493, as to_string writes 0644
  // and 0755 in decimal.
  for (int mode : {0644, 0755}) {
    SCOPED_TRACE(mode);
    const std::string run = RunDir("run" + std::to_string(mode));
    // The planted file is a complete package of its own. A launcher that opened argv[0] relative
    // to the current directory would read a valid record from it, unpack it and run its second
    // stage, which leaves planted-ran behind.
    WriteFile(run + "/orvex-setup", ReadFile(plantedPkg), mode);
    RunOptions opts;
    opts.cwd = run;
    // The search path does not hold the current directory, so the kernel starts the package in
    // bin; the planted file could come in only through the launcher's own opening of its name.
    opts.env = {{"PATH", dir + ":/usr/bin:/bin"}};
    ChildResult r = RunProgram({"orvex-setup", "x"}, opts);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out);
    EXPECT_FALSE(PathExists(run + "/planted-ran"));
  }
}

TEST_F(LauncherPackageTest, PackageFoundThroughThePathReadsItself) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "found-on-path");
  const std::string run = RunDir("run");
  RunOptions opts;
  opts.cwd = run;
  // The start directory holds no file called found-on-path, so argv[0] taken as a path would lead
  // nowhere; the launcher has to find its own file another way.
  opts.env = {{"PATH", tmp_.path() + ":/usr/bin:/bin"}};
  ChildResult r = RunProgram({"found-on-path", "x"}, opts);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out);

  // Started with no arguments at all, not even its name.
  const std::string bare = RunDir("bare");
  r = orvex_test::RunInChild([&]() {
    if (chdir(bare.c_str()) != 0) _exit(100);
    // An argument list that starts with its terminator gives the launcher no name to open. The
    // PATH in the environment stays, so that the tools the launcher starts can still be found.
    char* const argv[] = {nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execve(pkg.c_str(), argv, envp);
    _exit(101);
  });
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out);
}

// A package built with a product's texts speaks of that product: its banner
// for a version request, the banner and its help text for a help request,
// and its name in the extraction line, on both machines; the rest of the
// run is as with Orvex's texts. Damaged texts are refused.
TEST_F(LauncherPackageTest, ProductPackageSpeaksOfItsProduct) {
  const std::string help = "Usage: kvd.run [options]\n\n  --port N   serve on port N\n";
  WriteFile(tmp_.Sub("help.txt"), help);
  WriteFile(tmp_.Sub("help-no-newline.txt"), "kvd help");
  // The empty string stands for the native launcher, for which no --launcher option is passed.
  std::vector<std::string> launchers = {""};
#ifdef ORVEX_LAUNCHER_I386
  launchers.push_back(ORVEX_LAUNCHER_I386);
#endif
  for (const std::string& launcher : launchers) {
    SCOPED_TRACE(launcher.empty() ? "native" : launcher);
    std::vector<std::string> args = {"--payload",
                                     Tree(),
                                     "--tag",
                                     "tgz",
                                     "--product-name",
                                     "KVD Store",
                                     "--product-version",
                                     "2.1.0",
                                     "--help-file",
                                     tmp_.Sub("help.txt")};
    if (!launcher.empty()) {
      args.push_back("--launcher");
      args.push_back(launcher);
    }
    // Each round builds to the same name, so after the loop kvd.run is the package of the last
    // launcher in the list; the damaged texts below are made from that one.
    const std::string pkg = Build(args, "kvd.run");
    const std::string banner = "\nKVD Store (2.1.0) Installer\n";
    for (const char* request : {"--version", "-v", "--help", "-h", "-?", "/?"}) {
      SCOPED_TRACE(request);
      const std::string run = RunDir(std::string("run") + request);
      // The silent pair stands in front of each request and does not hold back the answer. The
      // banner goes to standard output and the help text to standard error, and the status is 255
      // because nothing was installed.
      ChildResult r = Run(pkg, {"-s", "4838", request}, run);
      EXPECT_EQ(255, r.status);
      EXPECT_EQ(banner, r.out);
      const bool bHelp = std::string(request) != "--version" && std::string(request) != "-v";
      EXPECT_EQ(bHelp ? help : "", r.err);
      EXPECT_FALSE(PathExists(run + "/ovsetup"));
    }
    const std::string run = RunDir("run");
    ChildResult r = Run(pkg, {"a b"}, run);
    EXPECT_EQ(0, r.status) << r.err;
    // The line is written out here, since ExtractingLine speaks of the product of the other tests.
    EXPECT_EQ("Extracting files for KVD Store installation..." +
                  std::string(static_cast<size_t>(ExpectedDots(ArchiveSize(pkg))), '.') +
                  "\nSTAGE2\n",
              r.out);
    EXPECT_NE(std::string::npos, ReadFile(run + "/stage2.txt").find("\n[a b]\n"));
    r = Run(pkg, {"-s", "4838"}, RunDir("run-quiet"));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("STAGE2\n", r.out);
  }

  // A help text without a newline at its end gets one.
  const std::string bare =
      Build({"--payload", Tree(), "--tag", "tgz", "--product-name", "K", "--product-version", "1",
             "--help-file", tmp_.Sub("help-no-newline.txt")},
            "bare.run");
  ChildResult r = Run(bare, {"-h"}, RunDir("run-bare"));
  EXPECT_EQ("\nK (1) Installer\n", r.out);
  EXPECT_EQ("kvd help\n", r.err);
  // Both into one pipe or file ("pkg -h >log 2>&1"): the banner comes first,
  // as on a terminal.
  RunOptions merged;
  merged.cwd = RunDir("run-merged");
  merged.merge_stderr = true;
  // Standard output into a pipe is buffered while standard error is not, so the launcher has to
  // flush the banner before it writes the help text, or the two would change places.
  r = RunProgram({bare, "-h"}, merged);
  EXPECT_EQ("\nK (1) Installer\nkvd help\n", r.out);

  // Damaged texts: the version request says so, and a run is refused before
  // anything is written, silent or not.
  const std::string pkg = tmp_.Sub("kvd.run");
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
  std::string bytes = ReadFile(pkg);
  // The product texts lie directly behind the launcher, so its size is the offset of their first
  // byte and one more reaches the second letter: V is 0x56, and with its lowest bit flipped it is
  // 0x57, W.
  bytes[static_cast<size_t>(rec.layout.nLauncherSize) + 1] ^= 0x01;  // "KVD" becomes "KWD"
  const std::string bad = tmp_.Sub("bad.run");
  WriteFile(bad, bytes, 0755);
  const std::string why =
      "\nError: the installer package is damaged: its product texts do not match the SHA-256 "
      "digest recorded in it. Download it again.\n";
  r = Run(bad, {"--version"}, RunDir("run-bad-version"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(why, r.out);
  r = Run(bad, {"--help"}, RunDir("run-bad-help"));
  EXPECT_EQ(why, r.out);
  // Nothing of the damaged help text is shown: the digest is checked before any of the texts is
  // used.
  EXPECT_EQ("", r.err);
  const std::string run = RunDir("run-bad");
  r = Run(bad, {}, run);
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(why, r.out);
  EXPECT_FALSE(PathExists(run + "/ovsetup"));
  // Silence holds back the message but not the refusal.
  r = Run(bad, {"-s", "4838"}, RunDir("run-bad-quiet"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
}

TEST_F(LauncherPackageTest, VersionAndHelpRequestsUnpackNothing) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const std::string version = std::string("\n") + PackageInfo::VersionString() + " Installer\n";
  const std::string usage = std::string("\nUsage: installer [options]\n\nWhere options are:\n") +
                            PackageInfo::CommandLineHelpString() + "\n";
  // Both requests print the version on standard output, and help adds the usage on standard error.
  // They are answered although the silent pair comes first, and without touching the start
  // directory.
  for (const char* request : {"--version", "--help"}) {
    const std::string run = RunDir(std::string("run") + request);
    ChildResult r = Run(pkg, {"-s", "4838", request}, run);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(version, r.out);
    EXPECT_EQ(std::string(request) == "--help" ? usage : "", r.err);
    EXPECT_FALSE(PathExists(run + "/ovsetup"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }
}

TEST_F(LauncherPackageTest, EmptyTemplateRefusesToRun) {
  // The bare launcher carries no package, so it has no texts to answer a version request with. Its
  // complaint goes to standard error, unlike the errors of a package's run, which the other tests
  // find on standard output.
  ChildResult r = Run(ORVEX_LAUNCHER_TEMPLATE, {"--version"}, RunDir("run"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("Error: this is an empty launcher template")) << r.err;
  EXPECT_FALSE(PathExists(tmp_.Sub("run/ovsetup")));
}

// The 32-bit launcher opens and positions its file with the 64-bit calls;
// the plain ones fail for a file past 2 GiB.
TEST_F(LauncherPackageTest, Intel80386LauncherUsesTheLargeFileCalls) {
#ifndef ORVEX_LAUNCHER_I386
  GTEST_SKIP() << "this build makes no 32-bit x86 launcher";
#else
  // The eighth column of readelf's table is the symbol's name, and sed cuts off the version behind
  // the "@". The status is that of sort, the last command of the pipe; should readelf give
  // nothing, the names expected below would be missing and the test fails.
  ChildResult r = RunShell(std::string("readelf --dyn-syms -W '") + ORVEX_LAUNCHER_I386 +
                           "' | awk '{print $8}' | sed 's/@.*//' | sort -u");
  ASSERT_EQ(0, r.status) << r.err;
  // The newline in front lets the first name be found like the others, with a newline on both
  // sides. Thus "open" does not match within "open64".
  const std::string symbols = "\n" + r.out;
  for (const char* call : {"open64", "fstat64", "pread64"}) {
    EXPECT_NE(std::string::npos, symbols.find(std::string("\n") + call + "\n")) << call;
  }
  for (const char* call : {"open", "lseek", "fstat", "stat", "pread"}) {
    EXPECT_EQ(std::string::npos, symbols.find(std::string("\n") + call + "\n")) << call;
  }
#endif
}

TEST_F(LauncherPackageTest, Intel80386PackagePast2GiBRuns) {
#ifndef ORVEX_LAUNCHER_I386
  GTEST_SKIP() << "this build makes no 32-bit x86 launcher";
#else
  const std::string pkg =
      Build({"--payload", Tree(), "--tag", "tgz", "--launcher", ORVEX_LAUNCHER_I386}, "pkg-i386");
  const std::string whole = ReadFile(pkg);
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
  // Everything behind the launcher's own bytes, in the order in which the package holds it.
  const size_t nPieces = whole.size() - static_cast<size_t>(rec.layout.nLauncherSize);
  // The launcher needs only the pieces at the end: a hole after its own
  // bytes takes the file past 2 GiB without using the disk.
  const std::string big = tmp_.Sub("big-i386");
  // 2147483648 + 4096 = 2147487744 bytes, one page more than a signed 32-bit file offset could
  // reach; the pieces start there.
  const long long nHole = (1LL << 31) + 4096;
  {
    const std::string head = whole.substr(0, whole.size() - nPieces);
    WriteFile(big, head, 0755);
    // truncate lengthens the copied launcher with a hole up to that size, and tail then appends
    // the pieces, so they keep their distance from the end of the file while their offset from its
    // start has grown.
    ChildResult t = RunShell("truncate -s " + std::to_string(nHole) + " '" + big + "' && tail -c " +
                             std::to_string(nPieces) + " '" + pkg + "' >> '" + big + "'");
    ASSERT_EQ(0, t.status) << t.err;
  }
  // (A 32-bit test program could not stat it either.)
  ChildResult size = RunShell("stat -c %s '" + big + "'");
  // Confirms that the file really is past the limit; a file that came out shorter would run
  // without putting the large offsets to use.
  ASSERT_GT(atoll(size.out.c_str()), 1LL << 31) << size.out << size.err;
  ChildResult r = Run(big, {}, RunDir("run"));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out);
#endif
}

TEST_F(LauncherPackageTest, Intel80386TemplateRunsItsPackages) {
#ifndef ORVEX_LAUNCHER_I386
  GTEST_SKIP() << "this build makes no 32-bit x86 launcher";
#else
  // -L makes file look at the target of a link, so the launcher's own format is reported even if
  // the configured path is a symbolic link.
  ChildResult f = RunProgram({"file", "-L", ORVEX_LAUNCHER_I386});
  ASSERT_EQ(0, f.status);
  EXPECT_NE(std::string::npos, f.out.find("ELF 32-bit")) << f.out;
  EXPECT_NE(std::string::npos, f.out.find("Intel 80386")) << f.out;

  // It carries the kit's i386 bzip2 image by default.
  const std::string pkg =
      Build({"--payload", Tree(), "--tag", "bz2", "--launcher", ORVEX_LAUNCHER_I386}, "pkg-i386");
  ChildResult r = Run(pkg, {"i386"}, RunDir("run"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(ExtractingLine(ExpectedDots(ArchiveSize(pkg))) + "\nSTAGE2\n", r.out);
#endif
}

}  // namespace
