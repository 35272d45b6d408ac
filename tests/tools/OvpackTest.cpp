// ovpack as a release engineer uses it: building packages from trees and
// archives, the refusals, reproducibility, and looking into packages.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::DirNames;
using orvex_test::Joined;
using orvex_test::MakeDirs;
using orvex_test::Ovpack;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunProgram;
using orvex_test::RunShell;
using orvex_test::TempDir;
using orvex_test::WriteFile;

// The first bytes of an ELF executable of the class (1: 32-bit, 2: 64-bit)
// and machine (3: Intel 80386, 62: x86-64), all that tells its machine.
std::string ElfStub(int nClass, int nMachine) {
  // Sixty-four zero bytes are the length of a 64-bit ELF header and more than the 52 of a 32-bit
  // one, so one size serves both classes. Fields left at zero, such as the entry point, mean the
  // stub can be examined but not run.
  std::string s(64, '\0');
  // The literal is in two parts because a hex escape takes in every hex digit that follows it:
  // written as one, the E of ELF would be read as part of the number.
  memcpy(&s[0],
         "\x7f"
         "ELF",
         4);
  s[4] = static_cast<char>(nClass);
  s[5] = 1;   // little-endian
  s[6] = 1;   // version
  // The type is a 16-bit little-endian field at offsets 16 and 17; the high byte keeps its zero.
  s[16] = 2;  // an executable
  // The machine is a 16-bit field at the same offset in both classes, stored low byte first. For
  // 62 the two bytes are 0x3e and 0x00, for 3 they are 0x03 and 0x00.
  s[18] = static_cast<char>(nMachine & 0xff);
  s[19] = static_cast<char>(nMachine >> 8);
  return s;
}

// Gives each test a scratch directory with a payload tree in tree_ and an empty out_ beside it.
// The two must stay apart: several tests take an empty out_ as the proof that a refused build
// wrote nothing, so whatever else a test makes goes elsewhere under tmp_.
class OvpackTest : public ::testing::Test {
 protected:
  // Adds to the recording tree a nested file, a file with mode 0755 and a symbolic link, so that
  // depth, permissions and links are all put to the test by packing. The listing expected in
  // ListAndExtractRunNothingOfThePackage names these entries one by one and has to change with
  // them.
  void SetUp() override {
    tree_ = tmp_.Sub("tree");
    orvex_test::MakeRecordingTree(tree_);
    MakeDirs(tree_ + "/Lib/sub");
    WriteFile(tree_ + "/Lib/sub/z.dat", "zzz\n");
    WriteFile(tree_ + "/Lib/a.so", "aaa\n", 0755);
    // The link's target is relative, so it still points at its neighbour after the tree is
    // extracted into another directory.
    ASSERT_EQ(0, symlink("a.so", (tree_ + "/Lib/link.so").c_str()));
    out_ = tmp_.Sub("out");
    MakeDirs(out_);
  }

  // Builds a package in out_ and returns its path. The check is an EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value; after a failed build the path is
  // returned all the same, and the caller goes on with a file that may not exist.
  std::string BuildOk(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all = {"build"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("-o");
    all.push_back(out_ + "/" + name);
    ChildResult r = Ovpack(all);
    EXPECT_EQ(0, r.status) << Joined(all) << r.err;
    return out_ + "/" + name;
  }

  TempDir tmp_{"ovpack"};
  std::string tree_;
  std::string out_;
};

// Runs every refusal through the same checks: the exit status, a piece of the message, nothing on
// standard output, and nothing left in the output or scratch directory.
TEST_F(OvpackTest, RefusalsLeaveNoOutputBehind) {
  const std::string bare = tmp_.Sub("bare");
  MakeDirs(bare + "/Bin");
  WriteFile(bare + "/Bin/setup.txt", "not an installer");
  const std::string notExec = tmp_.Sub("notdir.txt");
  WriteFile(notExec, "plain file");
  // A sparse decompressor of 2 GiB: too large for the signed 32-bit sizes.
  const std::string huge = tmp_.Sub("huge");
  // 2G is 2147483648 bytes, one more than the largest signed 32-bit number, 2147483647. The file
  // has a length but no data blocks, so it costs next to no disk space.
  ASSERT_EQ(0, RunShell("truncate -s 2G '" + huge + "'").status);
  // A real package, needed for the case that offers a finished package as the launcher template.
  // It is built in a directory of its own because the loop below demands that out_ be empty after
  // each case.
  const std::string package = tmp_.Sub("made/pkg");
  MakeDirs(tmp_.Sub("made"));
  ASSERT_EQ(0, Ovpack({"build", "--payload", tree_, "--tag", "tgz", "-o", package}).status);

  const std::string o = out_ + "/pkg";
  // The cases with status 2 are wrong command lines: options that are unknown, missing, in
  // conflict or of an unknown value. Those with status 1 are well-formed commands that fail on the
  // files they name.
  static const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  } kCases[] = {
      {"no second stage",
       {"--payload", bare, "--tag", "bz2", "-o", o},
       1,
       "holds no second-stage installer"},
      {"missing tree",
       {"--payload", tmp_.Sub("nope"), "--tag", "bz2", "-o", o},
       1,
       "cannot read the payload tree"},
      {"tree is a file", {"--payload", notExec, "--tag", "bz2", "-o", o}, 1, "not a directory"},
      {"unknown tag", {"--payload", tree_, "--tag", "gz", "-o", o}, 2, "unknown tag \"gz\""},
      {"tag in capitals", {"--payload", tree_, "--tag", "BZ2", "-o", o}, 2, "unknown tag"},
      {"no tag", {"--payload", tree_, "-o", o}, 2, "--tag"},
      {"tree and archive",
       {"--payload", tree_, "--archive", notExec, "--tag", "tgz", "-o", o},
       2,
       "exactly one of"},
      {"no output", {"--payload", tree_, "--tag", "tgz"}, 2, "-o FILE"},
      {"unknown option",
       {"--payload", tree_, "--tag", "tgz", "--fast", "-o", o},
       2,
       "unknown argument --fast"},
      {"unknown arch",
       {"--payload", tree_, "--tag", "tgz", "--arch", "sparc", "-o", o},
       2,
       "unknown architecture"},
      {"arch and launcher",
       {"--payload", tree_, "--tag", "tgz", "--arch", "i386", "--launcher", notExec, "-o", o},
       2,
       "not both"},
      {"decompressor for tgz",
       {"--payload", tree_, "--tag", "tgz", "--decompressor", "/usr/bin/gzip", "-o", o},
       2,
       "carries no decompressor"},
      {"missing archive",
       {"--archive", tmp_.Sub("nope.tgz"), "--tag", "tgz", "-o", o},
       1,
       "cannot read the payload archive"},
      {"archive is a directory",
       {"--archive", tree_, "--tag", "tgz", "-o", o},
       1,
       "not a regular file"},
      {"missing decompressor",
       {"--payload", tree_, "--tag", "bz2", "--decompressor", tmp_.Sub("nope"), "-o", o},
       1,
       "cannot read the decompressor"},
      {"foreign decompressor allowed, none given",
       {"--payload", tree_, "--tag", "bz2", "--foreign-decompressor", "-o", o},
       2,
       "goes with --decompressor"},
      {"oversized decompressor",
       {"--payload", tree_, "--tag", "bz2", "--decompressor", huge, "-o", o},
       1,
       "signed 32-bit sizes"},
      {"launcher is no template",
       {"--payload", tree_, "--tag", "tgz", "--launcher", "/bin/true", "-o", o},
       1,
       "is not an Orvex launcher template"},
      {"launcher is a package",
       {"--payload", tree_, "--tag", "tgz", "--launcher", package, "-o", o},
       1,
       "already an installer package"},
      {"missing launcher",
       {"--payload", tree_, "--tag", "tgz", "--launcher", tmp_.Sub("nope"), "-o", o},
       1,
       "cannot read the launcher template"},
      {"output directory missing",
       {"--payload", tree_, "--tag", "tgz", "-o", out_ + "/no/such/pkg"},
       1,
       "cannot write"},
      {"output is a directory",
       {"--payload", tree_, "--tag", "tgz", "-o", out_},
       1,
       "is a directory"},
  };
  // Scratch files go under TMPDIR; none may stay there either.
  const std::string scratch = tmp_.Sub("scratch");
  MakeDirs(scratch);
  // TMPDIR is set for the child process and points to a directory that starts empty, so any name
  // found there after a run was left by that run.
  RunOptions opts;
  opts.env = {{"TMPDIR", scratch}};
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r = Ovpack(args, opts);
    EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
    // Position 0 means that the error text begins with the program's name; a find result other
    // than npos would accept it anywhere.
    EXPECT_EQ(0u, r.err.find("ovpack: ")) << c.what << ": " << r.err;
    EXPECT_EQ("", r.out) << c.what;
    // Taking element 0 of the list is sound here because gtest evaluates the streamed message only
    // when the check fails, which is when the directory holds at least one name.
    EXPECT_TRUE(DirNames(out_).empty()) << c.what << " left " << DirNames(out_)[0];
    EXPECT_TRUE(DirNames(scratch).empty()) << c.what << " left " << DirNames(scratch)[0];
  }
}

// Packs the current directory into a file in that same directory, so the output exists, or is
// about to, inside the tree being read. Neither its final name nor any path with "ovpack" in it
// may turn up in the listing.
TEST_F(OvpackTest, OutputInsideThePayloadTreeIsNotPacked) {
  const std::string scratch = tmp_.Sub("scratch");
  MakeDirs(scratch);
  RunOptions opts;
  // With the tree as the working directory, both the payload "." and the bare output name refer to
  // the same place.
  opts.cwd = tree_;
  opts.env = {{"TMPDIR", scratch}};
  for (const char* tag : orvex_test::KnownTags()) {
    SCOPED_TRACE(tag);
    const std::string name = std::string("setup-") + tag + ".bin";
    ChildResult r = Ovpack({"build", "--payload", ".", "--tag", tag, "-o", name}, opts);
    ASSERT_EQ(0, r.status) << r.err;
    r = Ovpack({"list", tree_ + "/" + name});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("ovpack")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(name)) << r.out;
    EXPECT_TRUE(DirNames(scratch).empty());
    // The package is removed before the next tag, which would otherwise pack it as an ordinary
    // file of the tree.
    ASSERT_EQ(0, unlink((tree_ + "/" + name).c_str()));
  }
}

// Replaces PATH for the child so that one needed tool cannot be found, then checks that the
// message names that tool and that no partial package remains.
TEST_F(OvpackTest, FailingToolLeavesNoOutputBehind) {
  // A tool missing from PATH: the build fails midway. ovpack compresses
  // bz2 itself, tgz through pigz.
  const std::string bin = tmp_.Sub("bin");
  MakeDirs(bin);
  ASSERT_EQ(0, symlink("/bin/tar", (bin + "/tar").c_str()));
  const std::string none = tmp_.Sub("none");
  MakeDirs(none);
  // For tgz the PATH directory holds tar alone, so the build gets past tar and fails on pigz. For
  // bz2 and zst the directory is empty and tar is already the tool that is missing.
  static const struct {
    const char* tag;
    bool bTar;  // tar on PATH
    const char* missing;
  } kCases[] = {{"tgz", true, "pigz"}, {"bz2", false, "tar"}, {"zst", false, "tar"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag);
    RunOptions opts;
    opts.env = {{"PATH", c.bTar ? bin : none}};
    std::vector<std::string> args = {"build", "--payload", tree_,        "--tag",
                                     c.tag,   "-o",        out_ + "/pkg"};
    ChildResult r = Ovpack(args, opts);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.missing)) << r.err;
    EXPECT_TRUE(DirNames(out_).empty());
  }
}

// Builds the same tree before and after a change of file times and ownership and compares whole
// packages byte by byte. Giving files to another user with chown takes root rights, so the test
// has to run as root.
TEST_F(OvpackTest, ArchivesAreReproducible) {
  for (const char* tag : orvex_test::KnownTags()) {
    SCOPED_TRACE(tag);
    // The baseline must be built before the touch and chown below; the second build is compared
    // with it.
    const std::string first = BuildOk({"--payload", tree_, "--tag", tag}, std::string("a-") + tag);
    // Other times, another owner: the same bytes.
    ASSERT_EQ(0, RunShell("touch -d '2011-05-05 10:00' '" + tree_ + "/readme.txt' '" + tree_ +
                          "/Lib' && chown -R 1234:4321 '" + tree_ + "/Lib'")
                     .status);
    const std::string second = BuildOk({"--payload", tree_, "--tag", tag}, std::string("b-") + tag);
    EXPECT_EQ(ReadFile(first), ReadFile(second));

    RunOptions epoch;
    // This moment is in February 2009, while the default time checked at the end of the test is
    // the start of 2000. A package built with it must therefore differ from the baseline; equal
    // bytes would mean that the variable was ignored.
    epoch.env = {{"SOURCE_DATE_EPOCH", "1234567890"}};
    ChildResult r =
        Ovpack({"build", "--payload", tree_, "--tag", tag, "-o", out_ + "/c-" + tag}, epoch);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(ReadFile(first), ReadFile(out_ + "/c-" + tag)) << "times come from the epoch";
  }

  // Owner, group and time as stored in the archive.
  const std::string pkg = out_ + "/a-tgz";
  // The archive is the last part of a package, so its size from the record is enough for tail to
  // cut it out and hand it to tar.
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
  ChildResult r = RunShell("tail -c " + std::to_string(rec.nArchiveSize) + " '" + pkg +
                           "' | TZ=UTC tar --numeric-owner -tvzf -");
  ASSERT_EQ(0, r.status) << r.err;
  // With numeric owners tar prints user and group as numbers, so " 0/0 " shows that an entry is
  // stored as root's, whatever the names on this machine are.
  EXPECT_NE(std::string::npos, r.out.find(" 0/0 ")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("1234")) << r.out;
  // The listing is made with TZ=UTC; in a local time zone the same stored time could print as
  // another hour or even as the last day of 1999.
  EXPECT_NE(std::string::npos, r.out.find("2000-01-01 00:00")) << r.out;
}

// Works out each value of the info output without ovpack's help, from the file size, the launcher
// template and sha256sum, and then compares the complete text. A new, renamed or realigned line in
// that output has to be made here as well.
TEST_F(OvpackTest, InfoTellsTheLayoutAndTheArchiveDigest) {
  for (const char* tag : orvex_test::KnownTags()) {
    SCOPED_TRACE(tag);
    const std::string pkg = BuildOk({"--payload", tree_, "--tag", tag}, std::string("p-") + tag);
    const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
    ASSERT_TRUE(rec.bFound);
    EXPECT_EQ(tag, rec.tag);
    EXPECT_EQ(kRecordFilled, rec.nFilled);
    struct stat st;
    ASSERT_EQ(0, stat(pkg.c_str(), &st));
    // The mask drops the file type bits, leaving the permissions: a package has to be executable,
    // since it is started directly.
    EXPECT_EQ(0755u, st.st_mode & 0777);
    // The record is filled in within the launcher's own bytes, so the launcher in the package is
    // as long as the template it came from.
    const std::string tmpl = ReadFile(ORVEX_LAUNCHER_TEMPLATE);
    const long long launcher = static_cast<long long>(tmpl.size());
    // Between the launcher and the image: no product texts, and the piece
    // table with a digest for each piece of the image and of the archive.
    const int nTable = 32 * (PackageFormat::PieceCount(rec.nDecompressorSize, kPieceSize) +
                             PackageFormat::PieceCount(rec.nArchiveSize, kPieceSize));
    // A SHA-256 digest is 32 bytes long, and the image and the archive are cut into pieces
    // separately. With one piece of image and three of archive the table is 4 * 32 = 128 bytes.
    EXPECT_EQ(nTable, rec.layout.nTableSize);
    EXPECT_EQ(0, rec.layout.nTextsSize);
    // The parts must add up to the file size exactly, so no byte of the package lies outside the
    // launcher, the table, the image and the archive.
    EXPECT_EQ(static_cast<long long>(st.st_size),
              launcher + nTable + rec.nDecompressorSize + rec.nArchiveSize);
    // A tag without a default image carries no decompressor, and its recorded size must then be 0;
    // with one, the size must be above 0.
    const bool carries = PackageFormat::FindTag(tag)->szDefaultImage != nullptr;
    EXPECT_EQ(carries, rec.nDecompressorSize > 0);

    // The recorded digests are those sha256sum gives for the pieces.
    ChildResult sha = RunShell("tail -c " + std::to_string(rec.nArchiveSize) + " '" + pkg +
                               "' | sha256sum | cut -d' ' -f1");
    // Takes the image and the archive from the end of the file and keeps the front part: with an
    // image of 100 bytes and an archive of 900, tail gives the last 1000 and head the first 100 of
    // those. For a tag without a decompressor head passes nothing on, and the expected digest is
    // that of empty input.
    ChildResult decSha = RunShell(
        "tail -c " + std::to_string(rec.nArchiveSize + rec.nDecompressorSize) + " '" + pkg +
        "' | head -c " + std::to_string(rec.nDecompressorSize) + " | sha256sum | cut -d' ' -f1");
    // The launcher's digest is of its bytes with the record's read as zeros.
    std::string blanked = ReadFile(pkg).substr(0, static_cast<size_t>(launcher));
    // The record lies inside the launcher and holds the launcher's digest, so that digest cannot
    // cover it as filled in. The zeros replace the record in place and keep the length the same.
    blanked.replace(static_cast<size_t>(rec.nOffset), kLauncherRecordSize, kLauncherRecordSize,
                    '\0');
    WriteFile(tmp_.Sub("blanked"), blanked);
    ChildResult launcherSha = RunShell("sha256sum < '" + tmp_.Sub("blanked") + "' | cut -d' ' -f1");
    ChildResult r = Ovpack({"info", pkg});
    EXPECT_EQ(0, r.status) << r.err;
    // The three digest strings come from the shell with their newline at the end, which is why no
    // line break is added after them in this text.
    EXPECT_EQ("Launcher:              " + std::to_string(launcher) + " bytes\n" +
                  "Decompressor:          " + std::to_string(rec.nDecompressorSize) + " bytes\n" +
                  "Archive:               " + std::to_string(rec.nArchiveSize) + " bytes\n" +
                  "Tag:                   " + tag + "\n" + "Decompressor SHA-256:  " + decSha.out +
                  "Archive SHA-256:       " + sha.out + "Record version:        3\n" +
                  "Launcher SHA-256:      " + launcherSha.out + "Product texts:         0 bytes\n" +
                  "Piece table:           " + std::to_string(nTable) + " bytes (" +
                  std::to_string(nTable / 32) + " pieces of at most 1048576 bytes)\n" +
                  "Signed by:             nobody (not signed)\n",
              r.out);
  }
}

// Every byte of a package is covered by a digest the record holds, the
// launcher's own bytes too: a flipped bit in any piece is damage, and the
// message names the piece. (The record's own bytes are covered by its
// digest; a record that does not match it is no package of a known form.)
TEST_F(OvpackTest, VerifyFindsAFlippedBitInEveryPiece) {
  WriteFile(tmp_.Sub("help.txt"), "help of the product\n");
  // The bz2 tag brings a decompressor image and the three product options bring the texts, so no
  // part of this package is empty and every part has a first and a last byte to damage.
  const std::string pkg = BuildOk({"--payload", tree_, "--tag", "bz2", "--product-name", "KVD",
                                   "--product-version", "1.0", "--help-file", tmp_.Sub("help.txt")},
                                  "pkg");
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
  const PackageLayout& layout = rec.layout;
  // With no texts, the offsets of the texts and of the table would be the same, and the cases for
  // the texts would damage another part.
  ASSERT_GT(layout.nTextsSize, 0);
  const std::string whole = ReadFile(pkg);
  // The offsets below follow the order of the parts: launcher, texts, table, image, archive. With
  // a launcher of 1000 bytes, texts of 100 and a table of 64, the texts start at 1000, the table
  // at 1100 and the image at 1164.
  const size_t nLauncher = static_cast<size_t>(layout.nLauncherSize);
  const size_t nRecord = static_cast<size_t>(rec.nOffset);
  const size_t nTable = nLauncher + static_cast<size_t>(layout.nTextsSize);
  const size_t nImage = nTable + static_cast<size_t>(layout.nTableSize);
  const size_t nArchive = nImage + static_cast<size_t>(layout.nDecompressorSize);
  // If the sizes in the record did not add up to the file, the offsets above would be wrong and
  // the cases would flip bits in parts other than those they name.
  ASSERT_EQ(whole.size(), nArchive + static_cast<size_t>(layout.nArchiveSize));
  const std::string kLauncher = "is damaged: its launcher does not match";
  const std::string kRecord = "is not an Orvex installer package, or its record is damaged";
  const struct {
    const char* name;
    // Offset in the whole package of the byte to damage. Both ends of each part are tried, so a
    // digest that covers one byte too few is noticed.
    size_t at;
    std::string why;
  } kCases[] = {
      {"launcher's ELF header", 4, kLauncher},
      {"launcher's code", nRecord / 2, kLauncher},
      {"launcher just before its record", nRecord - 1, kLauncher},
      {"launcher just after its record", nRecord + kLauncherRecordSize, kLauncher},
      {"launcher's last byte", nLauncher - 1, kLauncher},
      {"record's archive size", nRecord + offsetof(LauncherRecord, nArchiveSize), kRecord},
      {"record's launcher digest", nRecord + offsetof(LauncherRecord, abLauncherDigest), kRecord},
      {"record's digest", nRecord + offsetof(LauncherRecord, abRecordDigest) + 31, kRecord},
      {"product texts", nLauncher, "is damaged: its product texts do not match"},
      {"product texts' last byte", nTable - 1, "is damaged: its product texts do not match"},
      {"piece table", nTable, "is damaged: its piece table does not match"},
      {"piece table's last byte", nImage - 1, "is damaged: its piece table does not match"},
      {"image", nImage, "is damaged: its decompressor image does not match"},
      {"image's last byte", nArchive - 1, "is damaged: its decompressor image does not match"},
      {"archive", nArchive, "is damaged: its payload archive does not match"},
      {"archive's last byte", whole.size() - 1, "is damaged: its payload archive does not match"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The lowest and the highest bit of the byte; bit 7 also changes the sign of a signed char.
    for (int bit : {0, 7}) {
      // Starts from the intact bytes each time, so exactly one bit differs from the good package.
      std::string bytes = whole;
      bytes[c.at] = static_cast<char>(bytes[c.at] ^ (1 << bit));
      const std::string bad = tmp_.Sub("bad");
      WriteFile(bad, bytes, 0755);
      ChildResult r = Ovpack({"verify", bad});
      EXPECT_EQ(3, r.status) << r.out;
      EXPECT_EQ("", r.out);
      // Compares the start of the message and allows more text after it. The 9 counts the eight
      // characters of "ovpack: " and the blank between the path and the reason.
      EXPECT_EQ("ovpack: " + bad + " " + c.why, r.err.substr(0, bad.size() + 9 + c.why.size()))
          << r.err;
    }
  }
  // The undamaged package must pass, or the refusals above would say nothing about the flipped
  // bits.
  ChildResult r = Ovpack({"verify", pkg});
  EXPECT_EQ(0, r.status) << r.err;
}

// The product options: all three or none, and each value checked, with a
// message naming what is wrong; nothing is written for a refusal.
TEST_F(OvpackTest, ProductOptionsAreRefusedWithAMessage) {
  WriteFile(tmp_.Sub("help.txt"), "help\n");
  // One byte above the limit of 65536. The next file is 65535 letters and a newline, exactly the
  // limit, and has to be accepted.
  WriteFile(tmp_.Sub("big.txt"), std::string(65537, 'h'));
  WriteFile(tmp_.Sub("largest.txt"), std::string(65535, 'h') + "\n");
  // The length is given because the text contains a zero byte, where a constructor taking a plain
  // C string would stop: four bytes of magic, \x02 and \0 make 6.
  WriteFile(tmp_.Sub("binary.txt"), std::string("\x7f"
                                                "ELF\x02\0",
                                                6));
  WriteFile(tmp_.Sub("escape.txt"), "red \x1b[31mtext\n");
  MakeDirs(tmp_.Sub("dir.txt"));
  const std::string help = tmp_.Sub("help.txt");
  // The limits are tried just above their edge: 128 letters against 127 for the name, 64 digits
  // against 63 for the version. The order matters little to the loop, since each case writes to
  // its own output path.
  const struct {
    std::vector<std::string> args;  // after the payload and tag
    int status;
    std::string message;  // "" for a package made
  } kCases[] = {
      {{"--product-name", "KVD", "--product-version", "1", "--help-file", help}, 0, ""},
      {{"--product-name", "KVD", "--product-version", "1", "--help-file", tmp_.Sub("largest.txt")},
       0,
       ""},
      {{"--product-name", "KVD"},
       2,
       "build: --product-name, --product-version and --help-file go together"},
      {{"--product-version", "1", "--help-file", help},
       2,
       "build: --product-name, --product-version and --help-file go together"},
      {{"--product-name", std::string(128, 'n'), "--product-version", "1", "--help-file", help},
       2,
       "build: the value of --product-name is longer than 127 bytes"},
      {{"--product-name", "KVD\tStore", "--product-version", "1", "--help-file", help},
       2,
       "build: the value of --product-name holds a control character"},
      {{"--product-name", "KVD", "--product-version", std::string(64, '1'), "--help-file", help},
       2,
       "build: the value of --product-version is longer than 63 bytes"},
      {{"--product-name", "KVD", "--product-version", "1\n", "--help-file", help},
       2,
       "build: the value of --product-version holds a control character"},
      {{"--product-name", "KVD", "--product-version", "\xff", "--help-file", help},
       2,
       "build: the value of --product-version is not UTF-8 text"},
      {{"--product-name", "KVD", "--product-version", "1", "--help-file", tmp_.Sub("big.txt")},
       1,
       "the help file " + tmp_.Sub("big.txt") + " is larger than 64 KiB (65536 bytes)"},
      {{"--product-name", "KVD", "--product-version", "1", "--help-file", tmp_.Sub("binary.txt")},
       1,
       "the help file " + tmp_.Sub("binary.txt") + " holds a control character"},
      {{"--product-name", "KVD", "--product-version", "1", "--help-file", tmp_.Sub("escape.txt")},
       1,
       "the help file " + tmp_.Sub("escape.txt") + " holds a control character"},
      {{"--product-name", "KVD", "--product-version", "1", "--help-file", tmp_.Sub("dir.txt")},
       1,
       "cannot read the help file " + tmp_.Sub("dir.txt") + ": not a regular file"},
      {{"--product-name", "KVD", "--product-version", "1", "--help-file", tmp_.Sub("missing")},
       1,
       "cannot read the help file " + tmp_.Sub("missing") + " (No such file or directory)"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(Joined(c.args));
    // Cases that succeed leave their package in out_, so a number per case keeps a later refusal
    // from finding an earlier file at its path.
    const std::string out = out_ + "/p" + std::to_string(n++);
    std::vector<std::string> args = {"build", "--payload", tree_, "--tag", "tgz", "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildResult r = Ovpack(args);
    EXPECT_EQ(c.status, r.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ("", r.err);
      EXPECT_EQ(0, Ovpack({"verify", out}).status);
      continue;
    }
    // The whole of standard error is compared, so a refusal consists of this one line and nothing
    // more, such as a usage text.
    EXPECT_EQ("ovpack: " + c.message + "\n", r.err);
    EXPECT_FALSE(PathExists(out));
  }
}

// Puts files that are not packages, or not whole ones, through info, list and extract. The three
// commands have to agree on the status, and extract must refuse before it creates its target
// directory.
TEST_F(OvpackTest, FilesThatAreNoPackageAreToldSo) {
  std::vector<orvex_test::NotAPackage> cases =
      orvex_test::FilesThatAreNoPackage(tmp_, ORVEX_LAUNCHER_TEMPLATE);
  const std::string pkg = BuildOk({"--payload", tree_, "--tag", "bz2"}, "pkg");
  const std::string whole = ReadFile(pkg);
  const std::string cut = tmp_.Sub("cut");
  // Cuts off exactly the archive. The launcher and its record are unharmed, so the file is
  // recognised as a package, but the record speaks of an archive that is no longer there; hence
  // "not a whole" package instead of "not an Orvex" one.
  WriteFile(cut, whole.substr(0, whole.size() - orvex_test::ReadPackageRecord(pkg).nArchiveSize));
  cases.push_back({"/bin/true", 3, "is not an Orvex installer package"});
  cases.push_back({cut, 3, "is not a whole Orvex installer package"});
  for (const auto& c : cases) {
    for (const char* command : {"info", "list"}) {
      ChildResult r = Ovpack({command, c.path});
      EXPECT_EQ(c.status, r.status) << command << " " << c.path;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
      EXPECT_EQ("", r.out);
    }
    ChildResult r = Ovpack({"extract", c.path, tmp_.Sub("x")});
    EXPECT_EQ(c.status, r.status);
    EXPECT_FALSE(PathExists(tmp_.Sub("x")));
  }
}

// A tree with its own "uninstall" keeps it, with a warning, for every
// archive type; a package from a ready archive gets none added.
TEST_F(OvpackTest, ATreesOwnUninstallIsPackedInsteadOfTheKits) {
  WriteFile(tree_ + "/uninstall", "#!/bin/sh\necho mine\n", 0755);
  for (const char* tag : orvex_test::KnownTags()) {
    SCOPED_TRACE(tag);
    const std::string pkg = out_ + "/own-" + tag;
    ChildResult r = Ovpack({"build", "--payload", tree_, "--tag", tag, "-o", pkg});
    EXPECT_EQ(0, r.status) << r.err;
    // The status is still 0: a tree with its own uninstaller is allowed, and the warning is the
    // one sign that the kit's was left out.
    EXPECT_NE(r.err.find("ovpack: warning: the payload tree has its own \"uninstall\""),
              std::string::npos)
        << r.err;
    const std::string dir = tmp_.Sub(std::string("own-x-") + tag);
    ASSERT_EQ(0, Ovpack({"extract", pkg, dir}).status);
    EXPECT_EQ(ReadFile(dir + "/uninstall"), "#!/bin/sh\necho mine\n");
  }
  // The file must go before the ready archive is made from the same tree, or the last check would
  // find the tree's own "uninstall" in the listing.
  unlink((tree_ + "/uninstall").c_str());
  const std::string tgz = tmp_.Sub("ready.tgz");
  ASSERT_EQ(0, RunShell("tar -C '" + tree_ + "' -czf '" + tgz + "' .").status);
  const std::string pkg = BuildOk({"--archive", tgz, "--tag", "tgz"}, "ready");
  ChildResult list = Ovpack({"list", pkg});
  // The archive was made by tar from a tree without an uninstaller, so a listed "uninstall" could
  // only have been added by the build.
  EXPECT_EQ(list.out.find("uninstall"), std::string::npos) << list.out;
}

TEST_F(OvpackTest, ListAndExtractRunNothingOfThePackage) {
  // The exact output of list: sorted by path, directories with a slash at the end, the link under
  // its plain name, and the added "uninstall" that is not in tree_.
  const std::string expected =
      "Bin/\nBin/setup.sh\nLib/\nLib/a.so\nLib/link.so\nLib/sub/\nLib/sub/z.dat\nreadme.txt\n"
      "uninstall\n";
  // The payload gets the kit's uninstaller of the package's machine.
  std::string cpus = ORVEX_DECOMPRESSOR_CPUS;
  // The list of machines is separated by commas and its first entry is the one wanted:
  // "x86_64,i386" gives "x86_64". With a single entry find returns npos, and substr then takes the
  // whole string.
  const std::string uninstaller =
      std::string(ORVEX_UNINSTALL_DIR) + "/" + cpus.substr(0, cpus.find(',')) + "/uninstall";
  for (const char* tag : orvex_test::KnownTags()) {
    SCOPED_TRACE(tag);
    const std::string pkg = BuildOk({"--payload", tree_, "--tag", tag}, std::string("p-") + tag);
    ChildResult r = Ovpack({"list", pkg});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(expected, r.out);

    const std::string dir = tmp_.Sub(std::string("x-") + tag);
    r = Ovpack({"extract", pkg, dir});
    EXPECT_EQ(0, r.status) << r.err;
    // Links are compared as links, so one that was replaced by a copy of its target is a
    // difference. The uninstaller is left out of the comparison because the tree has none; it is
    // checked on its own next.
    ChildResult diff =
        RunShell("diff -r --no-dereference -x uninstall '" + tree_ + "' '" + dir + "'");
    EXPECT_EQ(0, diff.status) << diff.out;
    EXPECT_EQ(ReadFile(dir + "/uninstall"), ReadFile(uninstaller));
    // Without this, the comparison before it would also hold for two empty strings.
    EXPECT_NE(ReadFile(uninstaller), "");
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/Lib/a.so").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    // The file is looked for beside the target directory and inside it, the two places where a
    // second stage started during extraction might have left it.
    EXPECT_FALSE(PathExists(tmp_.Sub("stage2.txt"))) << "the second stage ran";
    EXPECT_FALSE(PathExists(dir + "/stage2.txt"));
  }

  // Into a directory that holds something: refused, nothing touched.
  const std::string busy = tmp_.Sub("busy");
  MakeDirs(busy);
  WriteFile(busy + "/mine", "mine");
  // Uses the bz2 package that the loop above left in out_.
  ChildResult r = Ovpack({"extract", out_ + "/p-bz2", busy});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("not empty")) << r.err;
  // The directory must hold the same single name as before, so the refusal comes before anything
  // is unpacked.
  EXPECT_EQ(std::vector<std::string>{"mine"}, DirNames(busy));
}

// The first n lines of text.
std::string FirstLines(const std::string& text, int n) {
  // The position moves to just after the nth newline: for "a\nb\nc\n" and n = 2 it goes from 0 to
  // 2 to 4, which gives "a\nb\n". If the text has fewer newlines it becomes npos, the loop ends
  // and substr returns the whole text.
  size_t at = 0;
  for (int i = 0; i < n && at != std::string::npos; ++i) {
    at = text.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return text.substr(0, at);
}

// Packages made before the record held the piece table (version 2: the
// chunk digests) or before it held any digest of a part of a piece
// (version 1): launcher, image and archive end to end. ovpack still tells,
// lists, extracts and verifies them (by the digests they hold); today's
// launcher refuses to run from such a record.
TEST_F(OvpackTest, PackagesOfTheVersion1And2RecordsAreStillRead) {
  for (int nVersion : {1, 2}) {
    for (const char* tag : {"bz2", "tgz", "zip"}) {
      SCOPED_TRACE(std::string(tag) + " version " + std::to_string(nVersion));
      // The second version builds to the same path as the first, so this also needs ovpack to
      // replace an existing output file.
      const std::string pkg = BuildOk({"--payload", tree_, "--tag", tag}, std::string("p-") + tag);
      const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
      const std::string bytes = orvex_test::OlderRecordPackage(pkg, nVersion);
      ASSERT_FALSE(bytes.empty());
      const std::string old = tmp_.Sub(std::string("old-") + tag + std::to_string(nVersion));
      WriteFile(old, bytes, 0755);
      // Confirms that the converted file is read as the older version; if it were not, the checks
      // below would pass on a package of the current form.
      ASSERT_EQ(nVersion, orvex_test::ReadPackageRecord(old).layout.nVersion);

      ChildResult now = Ovpack({"info", pkg});
      ChildResult r = Ovpack({"info", old});
      EXPECT_EQ(0, r.status) << r.err;
      // The first six lines, from the launcher's size to the archive's digest, are the same for
      // both packages. The seventh gives the older version, and the output has to end there,
      // without the lines for the launcher's digest, the texts and the table.
      EXPECT_EQ(
          FirstLines(now.out, 6) + "Record version:        " + std::to_string(nVersion) + "\n",
          r.out);
      now = Ovpack({"list", pkg});
      r = Ovpack({"list", old});
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(now.out, r.out);
      const std::string dir = tmp_.Sub(std::string("x-old-") + tag + std::to_string(nVersion));
      r = Ovpack({"extract", old, dir});
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(
          0,
          RunShell("diff -r --no-dereference -x uninstall '" + tree_ + "' '" + dir + "'").status);
      r = Ovpack({"verify", old});
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_EQ(old + ": intact\n", r.out);

      std::string damaged = bytes;
      // Flips one bit in the middle of the archive, counted from the end of the file: with 5000
      // bytes in all and an archive of 1000, the byte at 4500.
      damaged[damaged.size() - static_cast<size_t>(rec.nArchiveSize) / 2] ^= 0x04;
      WriteFile(old + "-damaged", damaged, 0755);
      r = Ovpack({"verify", old + "-damaged"});
      EXPECT_EQ(3, r.status);
      EXPECT_NE(std::string::npos, r.err.find("its payload archive does not match")) << r.err;

      const std::string run = tmp_.Sub(std::string("run-") + tag + std::to_string(nVersion));
      MakeDirs(run);
      RunOptions opts;
      // The package is started in an empty directory of its own, so that the last check can tell
      // whether this run created "ovsetup".
      opts.cwd = run;
      r = RunProgram({old}, opts);
      EXPECT_EQ(255, r.status);
      EXPECT_NE(std::string::npos, r.out.find("its launcher record is not valid")) << r.out;
      EXPECT_FALSE(PathExists(run + "/ovsetup"));
    }
  }
}

TEST_F(OvpackTest, ReadyArchiveGoesInAsItStands) {
  const std::string archive = tmp_.Sub("ready.tgz");
  ASSERT_EQ(0, RunShell("tar -C '" + tree_ + "' -czf '" + archive + "' .").status);
  const std::string pkg = BuildOk({"--archive", archive, "--tag", "tgz"}, "pkg");
  const std::string whole = ReadFile(pkg);
  const std::string bytes = ReadFile(archive);
  // Has to stop the test when it fails: with a package shorter than the archive, the unsigned
  // subtraction on the next line would wrap round.
  ASSERT_GT(whole.size(), bytes.size());
  // The package must end with the very bytes of the given file, which rules out unpacking and
  // compressing it again on the way.
  EXPECT_EQ(bytes, whole.substr(whole.size() - bytes.size()));
  EXPECT_EQ(static_cast<int>(bytes.size()), orvex_test::ReadPackageRecord(pkg).nArchiveSize);
}

// A package whose second stage cannot start is refused: a program for
// another machine than the launcher's, or a ready archive that holds none
// of the second-stage forms. The message names the file and the machines.
TEST_F(OvpackTest, PackagesThatCannotStartAreRefused) {
  const std::string i386 = ElfStub(1, 3), x86_64 = ElfStub(2, 62);
  const char* const kI386 = "ELF 32-bit Intel 80386";
  const char* const kX86_64 = "ELF 64-bit x86-64";
  // Looks at the magic and the class byte after it, where 2 means 64-bit. The launcher template
  // thus decides which stub counts as its own machine and which as the foreign one, and the same
  // cases work in builds for either.
  const bool bNative64 = ReadFile(ORVEX_LAUNCHER_TEMPLATE).substr(0, 5) ==
                         "\x7f"
                         "ELF\x02";
  const std::string& own = bNative64 ? x86_64 : i386;
  const std::string& other = bNative64 ? i386 : x86_64;
  const char* const kOwn = bNative64 ? kX86_64 : kI386;
  const char* const kOther = bNative64 ? kI386 : kX86_64;

  // Trees, and archives of them (made by the tag's own tools).
  const struct {
    // Names the tree's directory under tmp_ and also the two archives made from it, name.tgz and
    // name.zip beside it.
    const char* name;
    const char* path;  // the file written, and its bytes
    std::string data;
  } kTrees[] = {
      {"own", "Bin/setup", own},
      {"other", "Bin/setup", other},
      {"i386", "Bin/setup", i386},
      {"x86_64", "Bin/setup", x86_64},
      {"docs", "Docs/setup", own},
      {"bindir", "Bin/setup/readme", "a directory\n"},
      {"script", "Bin/setup.py", "print('hi')\n"},
  };
  for (const auto& t : kTrees) {
    const std::string dir = tmp_.Sub(t.name);
    const std::string path = dir + "/" + t.path;
    // Creates the directories up to the last slash. For "Bin/setup/readme" this makes Bin/setup
    // itself a directory, the case where the right name is there but is not a file.
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, t.data, 0755);
    ASSERT_EQ(0, RunShell("cd '" + dir + "' && tar -czf ../" + t.name + ".tgz . && zip -qry ../" +
                          t.name + ".zip .")
                     .status);
  }
  // Bin/setup first, then more than a pipe holds: the reading of Bin/setup
  // must not break the decompressor's pipe when it has what it needs.
  {
    // tar is given ./Bin before ./Data, which puts Bin/setup at the front. The 4 MiB after it are
    // random and so do not shrink under gzip, leaving far more to write than the 64 KiB that a
    // Linux pipe usually holds.
    const std::string dir = tmp_.Sub("big");
    MakeDirs(dir + "/Bin");
    MakeDirs(dir + "/Data");
    WriteFile(dir + "/Bin/setup", own, 0755);
    ASSERT_EQ(0, RunShell("cd '" + dir +
                          "' && head -c 4194304 /dev/urandom > Data/blob && "
                          "tar -cf - ./Bin ./Data | gzip -1 > ../big.tgz")
                     .status);
  }
  const std::string noStage = "holds no second-stage installer";
  // The strings expected in a message include both machines for a mismatch, the one of the
  // installer and the one of the launcher, so a message that names just one of them fails.
  static const struct {
    std::vector<std::string> args;  // after "build"; the tree or archive is tmp_.Sub(args[1])
    std::vector<std::string> said;  // on standard error; "" for a package built
  } kCases[] = {
      {{"--payload", "other", "--tag", "tgz"}, {"other/Bin/setup", kOther, kOwn}},
      {{"--archive", "other.tgz", "--tag", "tgz"}, {"Bin/setup", "other.tgz", kOther, kOwn}},
      {{"--archive", "other.zip", "--tag", "zip"}, {"Bin/setup", "other.zip", kOther, kOwn}},
      {{"--archive", "docs.tgz", "--tag", "tgz"}, {"docs.tgz", noStage}},
      {{"--archive", "docs.zip", "--tag", "zip"}, {"docs.zip", noStage}},
      {{"--archive", "bindir.tgz", "--tag", "tgz"}, {"bindir.tgz", noStage}},
#ifdef ORVEX_LAUNCHER_I386
      {{"--payload", "x86_64", "--tag", "tgz", "--arch", "i386"},
       {"x86_64/Bin/setup", kX86_64, kI386}},
      {{"--archive", "x86_64.tgz", "--tag", "tgz", "--arch", "i386"},
       {"x86_64.tgz", kX86_64, kI386}},
      {{"--payload", "i386", "--tag", "tgz", "--arch", "i386"}, {}},
#endif
      {{"--payload", "own", "--tag", "tgz"}, {}},
      {{"--archive", "own.tgz", "--tag", "tgz"}, {}},
      {{"--archive", "big.tgz", "--tag", "tgz"}, {}},
      {{"--archive", "own.zip", "--tag", "zip"}, {}},
      {{"--archive", "script.tgz", "--tag", "tgz"}, {}},
      {{"--archive", "script.zip", "--tag", "zip"}, {}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With "build" in front, the option is at index 1 and its value at index 2; "other.tgz"
    // becomes the full path under tmp_. Each case must therefore begin with --payload or --archive
    // and its value.
    args[2] = tmp_.Sub(args[2]);
    args.push_back("-o");
    args.push_back(out_ + "/pkg");
    SCOPED_TRACE(Joined(args));
    ChildResult r = Ovpack(args);
    if (c.said.empty()) {
      EXPECT_EQ(0, r.status) << r.err;
      // Removing the package also shows that it was written, and it leaves out_ empty for a
      // refused case that may follow.
      EXPECT_EQ(0, unlink((out_ + "/pkg").c_str()));
      continue;
    }
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.err.find("ovpack: ")) << r.err;
    for (const std::string& s : c.said) EXPECT_NE(std::string::npos, r.err.find(s)) << r.err;
    EXPECT_TRUE(DirNames(out_).empty());
  }
}

// zip leaves out a member whose name holds a carriage return, and unzip
// takes the other control characters and the byte 0xff out of the names it
// writes: a zip package of such a tree is refused, the name shown escaped.
// A tar package carries the name exactly.
TEST_F(OvpackTest, ZipRefusesNamesThatUnzipWouldChange) {
  // Each name is given as the raw bytes on disk and as the message must show it, with the control
  // character written as a visible escape so that it cannot disturb a terminal or split the line.
  static const struct {
    const char* name;
    const char* shown;
  } kCases[] = {
      {"a\rb", "Lib/a\\rb"},
      {"a\tb", "Lib/a\\tb"},
      {"a\vb", "Lib/a\\vb"},
      {"a\fb", "Lib/a\\fb"},
      {"a\nb", "Lib/a\\nb"},
      {"a\x7f"
       "b",
       "Lib/a\\x7fb"},
      {"tail\xff", "Lib/tail\\xff"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    // The counter is raised here, so the tree numbered 0 is extracted further down into the
    // directory numbered 1.
    const std::string tree = tmp_.Sub("names" + std::to_string(n++));
    orvex_test::MakeRecordingTree(tree);
    MakeDirs(tree + "/Lib");
    WriteFile(tree + "/Lib/" + c.name, "odd name\n");
    ChildResult r = Ovpack({"build", "--payload", tree, "--tag", "zip", "-o", out_ + "/zip"});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.shown)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("zip")) << r.err;
    EXPECT_TRUE(DirNames(out_).empty());

    // The same tree has to build and come back unchanged through a tar archive, which shows that
    // the refusal concerns zip and not the name as such.
    const std::string pkg = BuildOk({"--payload", tree, "--tag", "bz2"}, "bz2");
    const std::string dir = tmp_.Sub("x" + std::to_string(n));
    r = Ovpack({"extract", pkg, dir});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("odd name\n", ReadFile(dir + "/Lib/" + c.name));
    // out_ must be empty again, since the next name's refusal is judged by that.
    ASSERT_EQ(0, unlink(pkg.c_str()));
  }
  // Blanks and UTF-8 go through zip as they are.
  const std::string tree = tmp_.Sub("plain names");
  orvex_test::MakeRecordingTree(tree);
  // A name with blanks at the start, in the middle and before the extension, and with a two-byte
  // UTF-8 letter, must not be caught by the refusal above.
  WriteFile(tree + "/ caf\xc3\xa9 menu .txt", "menu\n");
  const std::string pkg = BuildOk({"--payload", tree, "--tag", "zip"}, "zip");
  ChildResult r = Ovpack({"extract", pkg, tmp_.Sub("plain")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("menu\n", ReadFile(tmp_.Sub("plain/ caf\xc3\xa9 menu .txt")));
}

// The decompressor a package carries by default is the kit's image for the
// launcher's machine, for each archive type that carries one, and the
// package runs.
TEST_F(OvpackTest, DefaultDecompressorIsTheKitsImageOfTheLaunchersMachine) {
  // Packages for each machine with images in this build are made and also run, so a build that
  // includes i386 needs a host able to execute 32-bit programs.
  for (const std::string& cpu : orvex_test::DecompressorCpus()) {
    for (const char* tag : orvex_test::KnownTags()) {
      const char* szImage = PackageFormat::FindTag(tag)->szDefaultImage;
      if (szImage == nullptr) continue;
      SCOPED_TRACE(cpu + " " + tag);
      const std::string pkg =
          BuildOk({"--payload", tree_, "--tag", tag, "--arch", cpu}, cpu + "-" + tag);
      const std::string data = ReadFile(pkg);
      const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
      const std::string image = ReadFile(orvex_test::KitDecompressor(cpu, szImage));
      // The sizes must agree before the offset is worked out from them; otherwise the comparison
      // would start at the wrong place.
      ASSERT_EQ(static_cast<size_t>(rec.nDecompressorSize), image.size());
      // The image stands directly before the archive: in a file of 5000 bytes with an archive of
      // 900 and an image of 100, it starts at 4000.
      const size_t at = data.size() - static_cast<size_t>(rec.nArchiveSize) - image.size();
      // Comparing through a boolean makes a failure print the image's name and not the binary
      // contents of both sides.
      EXPECT_TRUE(data.compare(at, image.size(), image) == 0) << "not the kit's " << szImage;

      RunOptions inRun;
      inRun.cwd = tmp_.Sub("run-" + cpu + "-" + tag);
      MakeDirs(inRun.cwd);
      ChildResult r = RunProgram({pkg}, inRun);
      EXPECT_EQ(0, r.status) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
    }
  }
}

// A decompressor for another machine than the launcher's would fail where
// the package runs ("xxextract.tmp: not found"): refused unless asked for.
TEST_F(OvpackTest, DecompressorOfAnotherMachineIsRefusedUnlessAskedFor) {
  const std::string script = tmp_.Sub("unbzip");
  WriteFile(script, "#!/bin/sh\nexec bzip2 \"$@\"\n", 0755);
  // A script runs wherever its interpreter does: a warning only.
  ChildResult r = Ovpack({"build", "--payload", tree_, "--tag", "bz2", "--decompressor", script,
                          "-o", out_ + "/script"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("ovpack: warning: the decompressor")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("not an ELF executable")) << r.err;

  const std::vector<std::string> cpus = orvex_test::DecompressorCpus();
  // Each mixed case needs the other machine's image, so a build with one machine stops here. The
  // script part above has run by then, and a failure in it still counts.
  if (cpus.size() < 2) GTEST_SKIP() << "this build makes the images of one machine only";
  const struct {
    std::string arch, image, imageMachine, launcherMachine;
  } cases[] = {
      {"i386", orvex_test::KitDecompressor("x86_64", "bzip2"), "ELF 64-bit x86-64",
       "ELF 32-bit Intel 80386"},
      {"x86_64", orvex_test::KitDecompressor("i386", "bzip2"), "ELF 32-bit Intel 80386",
       "ELF 64-bit x86-64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    const std::string pkg = out_ + "/mixed-" + c.arch;
    const std::vector<std::string> args = {"build", "--payload", tree_,  "--tag",
                                           "bz2",   "--arch",    c.arch, "--decompressor",
                                           c.image, "-o",        pkg};
    r = Ovpack(args);
    EXPECT_EQ(1, r.status) << r.err;
    // The message has to name the file, both machines and the option that permits the mix, so the
    // reader learns from it what to do next.
    for (const std::string& part :
         {c.image, c.imageMachine, c.launcherMachine, std::string("--foreign-decompressor")}) {
      EXPECT_NE(std::string::npos, r.err.find(part)) << part << " not in: " << r.err;
    }
    EXPECT_FALSE(PathExists(pkg));

    std::vector<std::string> asked = args;
    // Two places before the end is in front of "-o" and its value, and so after the decompressor's
    // path. One place further on, the new option would come between "-o" and the file name and be
    // taken for the output.
    asked.insert(asked.end() - 2, "--foreign-decompressor");
    r = Ovpack(asked);
    EXPECT_EQ(0, r.status) << r.err;
    // With the option given, the mismatch is still reported, but as a warning beside status 0.
    EXPECT_NE(std::string::npos, r.err.find("ovpack: warning: the decompressor " + c.image))
        << r.err;
    EXPECT_TRUE(PathExists(pkg));
  }
}

TEST_F(OvpackTest, HelpForEachCommand) {
  // Help that is asked for goes to standard output with status 0. The case with the tag "nonsense"
  // shows that --help wins over a bad value earlier on the same command line.
  static const struct {
    std::vector<std::string> args;
    const char* head;
  } kCases[] = {
      {{"--help"}, "Usage: ovpack COMMAND"},
      {{"build", "--help"}, "Usage: ovpack build"},
      {{"build", "--tag", "nonsense", "--help"}, "Usage: ovpack build"},
      {{"info", "--help"}, "Usage: ovpack info FILE"},
      {{"list", "--help"}, "Usage: ovpack list FILE"},
      {{"extract", "--help"}, "Usage: ovpack extract FILE DIR"},
  };
  for (const auto& c : kCases) {
    ChildResult r = Ovpack(c.args);
    EXPECT_EQ(0, r.status) << Joined(c.args);
    EXPECT_EQ(0u, r.out.find(c.head)) << Joined(c.args) << r.out;
    EXPECT_EQ("", r.err);
  }
  // No command, an unknown command and too few operands: here the usage goes to standard error
  // with status 2. The first element is spelled out in full because it gives the braced list its
  // element type; a bare pair of braces would not.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"pack"}, {"info"}, {"extract", "a"}}) {
    ChildResult r = Ovpack(args);
    EXPECT_EQ(2, r.status) << Joined(args);
    EXPECT_NE(std::string::npos, r.err.find("Usage: ovpack")) << r.err;
    EXPECT_EQ("", r.out);
  }
}

// Installed as <prefix>/bin/ovpack beside <prefix>/lib/orvex, ovpack finds
// its templates and decompressor images there, wherever the prefix lies and
// however it is called.
TEST_F(OvpackTest, FindsItsTemplatesRelativeToItself) {
  // The blank in the prefix makes a path that is passed on unquoted somewhere fail; the shell
  // commands of this test quote it for the same reason.
  const std::string prefix = tmp_.Sub("prefix dir");
  const std::string cpu = orvex_test::DecompressorCpus()[0];
  MakeDirs(prefix + "/bin");
  MakeDirs(prefix + "/lib/orvex/decompressors");
  ASSERT_EQ(
      0, RunShell("cp '" ORVEX_OVPACK "' '" + prefix + "/bin/ovpack' && cp '" +
                  ORVEX_LAUNCHER_TEMPLATE + "' '" + prefix + "/lib/orvex/' && cp -r '" +
                  ORVEX_DECOMPRESSOR_DIR "/" + cpu + "' '" + prefix + "/lib/orvex/decompressors/'")
             .status);
  const std::string link = tmp_.Sub("ovpack-link");
  // Called through this link, ovpack has to follow it to the real file: there is no lib/orvex near
  // the link itself.
  ASSERT_EQ(0, symlink((prefix + "/bin/ovpack").c_str(), link.c_str()));
  for (const std::string& program : {prefix + "/bin/ovpack", link}) {
    // A tgz package needs the launcher template alone, a zst package a decompressor image too, so
    // the pair covers both kinds of file looked up beside the program.
    for (const char* tag : {"tgz", "zst"}) {
      const std::string pkg = out_ + "/installed-" + tag;
      ChildResult r = RunProgram({program, "build", "--payload", tree_, "--tag", tag, "-o", pkg});
      EXPECT_EQ(0, r.status) << program << ": " << r.err;
      RunOptions opts;
      opts.cwd = tmp_.path();
      r = RunProgram({pkg}, opts);
      EXPECT_EQ(0, r.status);
      EXPECT_NE(std::string::npos, r.out.find("STAGE2")) << r.out;
    }
  }
  // A kit with its own machine's template only (a build or install made
  // without the i386 build): --arch of the other machine names the template
  // it lacks.
  const std::string other = cpu == "i386" ? "x86_64" : "i386";
  ChildResult r = RunProgram({prefix + "/bin/ovpack", "build", "--payload", tree_, "--tag", "tgz",
                              "--arch", other, "-o", out_ + "/none"});
  EXPECT_EQ(1, r.status);
  // The path is expected just as it is put together from the program's own directory, with
  // "bin/.." still in it. Tidying the path in ovpack would mean changing this text.
  EXPECT_NE(std::string::npos, r.err.find("cannot read the launcher template " + prefix +
                                          "/bin/../lib/orvex/ovlauncher-" + other))
      << r.err;
  EXPECT_FALSE(PathExists(out_ + "/none"));
  // Without the image or the template beside it: a clear refusal.
  ASSERT_EQ(0, RunShell("rm -r '" + prefix + "/lib/orvex/decompressors'").status);
  // The images are gone but the templates are still there, so zst is the tag that shows the
  // missing image; after lib is removed as a whole, tgz shows the missing template.
  r = RunProgram(
      {prefix + "/bin/ovpack", "build", "--payload", tree_, "--tag", "zst", "-o", out_ + "/none"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("lib/orvex/decompressors/" + cpu + "/zstd")) << r.err;
  ASSERT_EQ(0, RunShell("rm -r '" + prefix + "/lib'").status);
  r = RunProgram(
      {prefix + "/bin/ovpack", "build", "--payload", tree_, "--tag", "tgz", "-o", out_ + "/none"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("lib/orvex/ovlauncher-")) << r.err;
  EXPECT_FALSE(PathExists(out_ + "/none"));
}

}  // namespace
