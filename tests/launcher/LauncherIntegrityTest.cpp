// Damaged packages: one flipped byte in a piece, a cut file, a record that
// is neither empty nor filled or whose fields changed, a short read. The
// launcher refuses each with status 255, before it writes, removes or
// creates anything when the damage lies in the record, the image or the
// archive's first chunk; a damage in a later chunk ends the unpacking
// before any byte of that chunk goes in, and nothing of the run is left.
// "ovpack verify" tells the same.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/PackageFile.h"
#include "launcher/Stage1.h"
#include "package/LauncherRecord.h"
#include "tests/launcher/LauncherFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PackageKit.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::ExtractingLine;
using orvex_test::MakeDirs;
using orvex_test::Ovpack;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::WriteFile;

const char kDamaged[] = "\nError: the installer package is damaged: ";
const char kAdvice[] = ". Download it again.\n";

// Every entry under dir with its type, size and time of change: a file or
// directory created, removed or rewritten in the tree shows as a change.
std::string Snapshot(const std::string& dir) {
  return orvex_test::RunShell("cd '" + dir + "' && find . -printf '%p %y %s %C@\\n' | sort").out;
}

// Leftovers of an earlier run, which a refused run must leave as they are.
void PlantLeftovers(const std::string& dir) {
  MakeDirs(dir + "/ovsetup/Old");
  WriteFile(dir + "/ovsetup/Old/file", "old tree\n");
  WriteFile(dir + "/xxextract.tmp", "old image\n", 0755);
}

class LauncherIntegrityTest : public orvex_test::LauncherFixture {
 protected:
  struct Damage {
    std::string name;
    std::string bytes;
    bool late;  // in an archive piece after the first: found once the unpacking has begun
  };

  // The ways to damage the package at pkg: one flipped bit at the first,
  // middle and last byte of each piece (the piece table's included), the
  // file cut by one byte and in the middle of its archive, a record that is
  // neither empty nor filled, and a record whose tag or archive size
  // changed.
  std::vector<Damage> Damages(const std::string& pkg) {
    const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
    const std::string whole = ReadFile(pkg);
    const size_t nArchiveAt = whole.size() - static_cast<size_t>(rec.nArchiveSize);
    const size_t nImageAt = nArchiveAt - static_cast<size_t>(rec.nDecompressorSize);
    std::vector<Damage> damages;
    auto flip = [&](const char* szName, size_t at, bool late) {
      std::string bytes = whole;
      bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
      damages.push_back({szName, bytes, late});
    };
    // Damage past the archive's first piece is found once the unpacking
    // has begun.
    const size_t nMiddle = static_cast<size_t>(rec.nArchiveSize) / 2;
    const size_t nLast = static_cast<size_t>(rec.nArchiveSize) - 1;
    flip("archive first byte", nArchiveAt, false);
    flip("archive middle byte", nArchiveAt + nMiddle, nMiddle >= kPieceSize);
    flip("archive last byte", whole.size() - 1, nLast >= kPieceSize);
    const size_t nTableAt = nImageAt - static_cast<size_t>(rec.layout.nTableSize);
    flip("table first byte", nTableAt, false);
    flip("table last byte", nImageAt - 1, false);
    if (rec.nDecompressorSize > 0) {
      flip("image first byte", nImageAt, false);
      flip("image middle byte", nImageAt + static_cast<size_t>(rec.nDecompressorSize) / 2, false);
      flip("image last byte", nArchiveAt - 1, false);
    }
    damages.push_back({"cut by one byte", whole.substr(0, whole.size() - 1), false});
    damages.push_back({"cut in the archive",
                       whole.substr(0, nArchiveAt + static_cast<size_t>(rec.nArchiveSize) / 2),
                       false});
    const size_t nRecordAt = static_cast<size_t>(rec.nOffset);
    std::string record = whole;
    record[nRecordAt + offsetof(LauncherRecord, nFilled)] = 7;
    damages.push_back({"record neither empty nor filled", record, false});
    // Another known tag in the record, as if a byte of it had changed.
    record = whole;
    record.replace(nRecordAt + offsetof(LauncherRecord, szTag), 3,
                   rec.tag == "zip" ? "bz2" : "zip");
    damages.push_back({"record's tag changed", record, false});
    record = whole;
    record[nRecordAt + offsetof(LauncherRecord, nArchiveSize)] ^= 0x01;
    damages.push_back({"record's archive size changed", record, false});
    return damages;
  }

  static const Damage& Find(const std::vector<Damage>& damages, const std::string& name) {
    const auto d = std::find_if(damages.begin(), damages.end(),
                                [&](const Damage& x) { return x.name == name; });
    EXPECT_NE(damages.end(), d) << name;
    return d != damages.end() ? *d : damages.front();
  }
};

TEST_F(LauncherIntegrityTest, DamagedPackageOfEveryTagIsRefusedBeforeItsDamageIsWritten) {
  for (const char* tag : orvex_test::KnownTags()) {
    const std::string pkg = Build({"--payload", Tree(), "--tag", tag}, std::string("pkg-") + tag);
    ChildResult v = Ovpack({"verify", pkg});
    EXPECT_EQ(0, v.status) << tag << v.err;
    EXPECT_EQ(pkg + ": intact\n", v.out);

    int n = 0;
    for (const Damage& d : Damages(pkg)) {
      SCOPED_TRACE(std::string(tag) + ": " + d.name);
      const std::string bad = tmp_.Sub(std::string("bad-") + tag + std::to_string(n++));
      WriteFile(bad, d.bytes, 0755);
      for (bool silent : {false, true}) {
        const std::string run = RunDir(bad + (silent ? "-quiet" : "-loud") + "-run");
        PlantLeftovers(run);
        const std::string before = Snapshot(run);
        ChildResult r = Run(
            bad, silent ? std::vector<std::string>{"-s", "4838"} : std::vector<std::string>{}, run);
        EXPECT_EQ(255, r.status);
        if (silent) {
          EXPECT_EQ("", r.out);
        } else {
          EXPECT_NE(std::string::npos, r.out.find("\nError: the installer package is ")) << r.out;
          EXPECT_EQ(kAdvice,
                    r.out.substr(r.out.size() - std::min(r.out.size(), sizeof kAdvice - 1)))
              << r.out;
        }
        EXPECT_FALSE(PathExists(run + "/stage2.txt"));
        if (!d.late) {
          EXPECT_EQ(before, Snapshot(run)) << "the current directory was touched";
          EXPECT_EQ("old image\n", ReadFile(run + "/xxextract.tmp"));
        } else {
          // What the run made is gone; an image it did not write stays.
          EXPECT_FALSE(PathExists(run + "/ovsetup"));
          EXPECT_TRUE(!PathExists(run + "/xxextract.tmp") ||
                      ReadFile(run + "/xxextract.tmp") == "old image\n");
        }
      }
      v = Ovpack({"verify", bad});
      EXPECT_EQ(3, v.status) << v.err;
      EXPECT_EQ("", v.out);
      EXPECT_NE(std::string::npos, v.err.find("ovpack: ")) << v.err;
    }
  }
}

TEST_F(LauncherIntegrityTest, RefusalSaysWhatIsDamaged) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const std::vector<Damage> damages = Damages(pkg);
  const int nSize = ArchiveSize(pkg);
  const std::string whole = ReadFile(pkg);
  // The middle byte's piece is refused after the dots of the chunks up to
  // its start; in the first piece, before any.
  const int nMiddlePiece = (nSize / 2) / kPieceSize;
  const int nMiddleDots = nMiddlePiece == 0 ? 0 : nMiddlePiece * kPieceSize / (nSize / 20) + 1;
  const std::string archiveWhy =
      "its payload archive does not match the SHA-256 digest recorded in it";
  const std::string verifyArchive =
      "is damaged: its payload archive does not match the SHA-256 recorded in the package";
  const struct {
    const char* name;  // of the damage
    std::string out;
    std::string verifyWhy;
  } kCases[] = {
      {"archive first byte", ExtractingLine(0) + kDamaged + archiveWhy + kAdvice, verifyArchive},
      {"archive middle byte", ExtractingLine(nMiddleDots) + kDamaged + archiveWhy + kAdvice,
       verifyArchive},
      {"image first byte",
       ExtractingLine(0) + kDamaged +
           "its decompressor image does not match the SHA-256 digest recorded in it" + kAdvice,
       "is damaged: its decompressor image does not match the SHA-256 recorded in the package"},
      {"cut by one byte",
       ExtractingLine(0) + "\nError: the installer package is incomplete (cut short): it holds " +
           std::to_string(whole.size() - 1) + " of its " + std::to_string(whole.size()) + " bytes" +
           kAdvice,
       "is not a whole Orvex installer package"},
      {"table first byte",
       ExtractingLine(0) + kDamaged +
           "its piece table does not match the SHA-256 digest recorded in it" + kAdvice,
       "is damaged: its piece table does not match the SHA-256 recorded in the package"},
      {"record's tag changed", std::string(kDamaged) + "its launcher record is not valid" + kAdvice,
       "is not an Orvex installer package, or its record is damaged"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bad = tmp_.Sub(std::string("bad ") + c.name);
    WriteFile(bad, Find(damages, c.name).bytes, 0755);
    ChildResult r = Run(bad, {}, RunDir(std::string("run ") + c.name));
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(c.out, r.out);
    ChildResult v = Ovpack({"verify", bad});
    EXPECT_EQ(3, v.status);
    EXPECT_EQ("ovpack: " + bad + " " + c.verifyWhy,
              v.err.substr(0, std::min(v.err.size(), bad.size() + 9 + c.verifyWhy.size())))
        << v.err;
  }

  // The record is read before the command line is known to be silent or
  // not: its refusal comes first, but silence still holds.
  const std::string bad = tmp_.Sub("bad-record");
  WriteFile(bad, Find(damages, "record neither empty nor filled").bytes, 0755);
  ChildResult r = Run(bad, {}, RunDir("run-record"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(std::string(kDamaged) + "its launcher record is not valid" + kAdvice, r.out);
  r = Run(bad, {"-s", "4838"}, RunDir("run-record-quiet"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
  r = Run(bad, {"--version"}, RunDir("run-record-version"));
  EXPECT_EQ(255, r.status);
  EXPECT_EQ(std::string::npos, r.out.find("damaged")) << "a version request is answered first";
}

// The decompressor image records what reaches it (beside the work
// directory, in which it runs). A chunk goes in only
// once it is checked whole: of a package damaged in chunk k, the unpack
// command gets at most the chunks before k, and those as they are.
TEST_F(LauncherIntegrityTest, NoByteOfADamagedChunkReachesTheUnpackCommand) {
  const std::string archive = orvex_test::Incompressible(2000000);  // chunks of 100,000 bytes
  WriteFile(tmp_.Sub("archive"), archive);
  const std::string recorder = tmp_.Sub("recorder");
  WriteFile(recorder, "#!/bin/sh\ncat > ../received\n", 0755);
  const std::string whole = ReadFile(Assemble(tmp_.Sub("archive"), "bz2", recorder, "pkg"));
  static const struct {
    const char* name;
    long long at;  // of the flipped byte in the archive; -1 for none
  } kCases[] = {{"intact", -1}, {"chunk 1", 100000}, {"chunk 7", 799999}, {"last chunk", 1999999}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole;
    if (c.at >= 0) {
      const size_t at = bytes.size() - archive.size() + static_cast<size_t>(c.at);
      bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
    }
    const std::string bad = tmp_.Sub(std::string("pkg ") + c.name);
    WriteFile(bad, bytes, 0755);
    const std::string run = RunDir(std::string("run ") + c.name);
    ChildResult r = Run(bad, {"-s", "4838"}, run);
    const std::string received = ReadFile(run + "/received");
    if (c.at < 0) {
      EXPECT_EQ(archive.size(), received.size());
      EXPECT_TRUE(received == archive);
      continue;
    }
    EXPECT_EQ(255, r.status);
    EXPECT_LE(received.size(), static_cast<size_t>(c.at / 100000 * 100000));
    EXPECT_TRUE(received == archive.substr(0, received.size())) << "bytes changed on the way";
    EXPECT_FALSE(PathExists(run + "/ovsetup"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }
}

// The launcher's whole check of its package, which writes nothing, finds a
// changed byte in every piece, the launcher's own bytes included, and passes
// the package as built.
TEST_F(LauncherIntegrityTest, WholeCheckFindsAChangedByteInEveryPiece) {
  WriteFile(tmp_.Sub("help.txt"), "help\n");
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2", "--product-name", "KVD",
                                 "--product-version", "1", "--help-file", tmp_.Sub("help.txt")},
                                "pkg");
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
  const PackageLayout& layout = rec.layout;
  const std::string whole = ReadFile(pkg);
  const size_t nLauncher = static_cast<size_t>(layout.nLauncherSize);
  const size_t nTable = nLauncher + static_cast<size_t>(layout.nTextsSize);
  const size_t nImage = nTable + static_cast<size_t>(layout.nTableSize);
  const size_t nArchive = nImage + static_cast<size_t>(layout.nDecompressorSize);
  const struct {
    const char* name;
    long long at;  // -1: none
    std::string why;
  } kCases[] = {
      {"intact", -1, "OK"},
      {"launcher", 100, "its launcher does not match the SHA-256 digest recorded in it"},
      {"launcher's last byte", static_cast<long long>(nLauncher) - 1,
       "its launcher does not match the SHA-256 digest recorded in it"},
      {"texts", static_cast<long long>(nLauncher),
       "its product texts do not match the SHA-256 digest recorded in it"},
      {"table", static_cast<long long>(nTable),
       "its piece table does not match the SHA-256 digest recorded in it"},
      {"image", static_cast<long long>(nArchive) - 1,
       "its decompressor image does not match the SHA-256 digest recorded in it"},
      {"archive", static_cast<long long>(whole.size()) - 1,
       "its payload archive does not match the SHA-256 digest recorded in it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = whole;
    if (c.at >= 0) bytes[static_cast<size_t>(c.at)] ^= 0x10;
    const std::string bad = tmp_.Sub("checked");
    WriteFile(bad, bytes, 0755);
    ChildResult r = orvex_test::RunInChild([&]() {
      launcher_internal::PackageFile package(layout, layout.nArchiveSize, layout.nDecompressorSize);
      package.Open(bad.c_str());
      const char* szWhy = package.CheckWhole();
      printf("%s", szWhy != nullptr ? szWhy : "OK");
      fflush(stdout);
      _exit(0);
    });
    EXPECT_EQ(c.why, r.out);
  }
}

// The package file changes while the launcher reads it: the decompressor
// image takes the archive's first piece, then rewrites the archive from its
// fourth piece on in the file the launcher reads from (the pipe holds at
// most one more piece, so the launcher has read no piece past the third by
// then), then takes what comes. The launcher reads the file through which it was
// started, not the name argv[0] gives, where that is a file it can read:
// run through the dynamic loader, or without /proc, it reads the file
// argv[0] names; the pieces it reads from there after the change do not
// match, the run ends with 255, and no changed byte reaches the image.
TEST_F(LauncherIntegrityTest, PackageChangedWhileItIsReadFeedsNoChangedByte) {
  const int nPieces = 6;
  const std::string archive = orvex_test::Incompressible(nPieces * kPieceSize - 1000);
  WriteFile(tmp_.Sub("archive"), archive);
  const std::string copy = tmp_.Sub("copy");
  const std::string recorder = tmp_.Sub("recorder");
  WriteFile(recorder,
            "#!/bin/sh\n"
            "dd bs=1048576 count=1 iflag=fullblock of=../received 2>/dev/null\n"
            "size=$(stat -c %s '" +
                copy +
                "')\n"
                "head -c " +
                std::to_string(archive.size() - 3 * kPieceSize) + " /dev/zero | dd of='" + copy +
                "' bs=1048576 seek=$((size - " + std::to_string(archive.size()) +
                " + 3145728)) oflag=seek_bytes conv=notrunc 2>/dev/null\n"
                "cat >> ../received\n",
            0755);
  const std::string pkg = Assemble(tmp_.Sub("archive"), "bz2", recorder, "pkg");
  const std::string loader =
      orvex_test::RunShell("readelf -l '" + pkg + "' | sed -n 's/.*interpreter: \\(.*\\)]$/\\1/p'")
          .out;
  ASSERT_FALSE(loader.empty());
  // (A sanitized launcher cannot end without /proc: its leak check fails.)
#if defined(__SANITIZE_ADDRESS__)
  const bool bCanUnshare = false;
#else
  const bool bCanUnshare = geteuid() == 0 && orvex_test::RunShell("command -v unshare").status == 0;
#endif
  const struct {
    const char* name;
    std::string command;  // run in the run directory
    bool changed;         // the launcher reads the file that is changed
  } kCases[] = {
      {"through the loader", "exec '" + loader.substr(0, loader.size() - 1) + "' '" + copy + "'",
       true},
      {"argv[0] names the copy", "exec -a '" + copy + "' '" + pkg + "'", false},
      {"without /proc",
       "unshare --mount --propagation private bash -c 'umount -l /proc "
       "&& exec -a \"$0\" \"$1\"' "
       "'" +
           copy + "' '" + pkg + "'",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "without /proc" && !bCanUnshare) continue;
    WriteFile(copy, ReadFile(pkg), 0644);
    const std::string run = RunDir(std::string("run ") + c.name);
    RunOptions opts;
    opts.cwd = run;
    ChildResult r = orvex_test::RunProgram({"bash", "-c", c.command}, opts);
    const std::string received = ReadFile(run + "/received");
    EXPECT_NE(ReadFile(copy), ReadFile(pkg)) << "the copy was not changed";
    const std::string damaged = std::string(kDamaged) +
                                "its payload archive does not match the SHA-256 digest recorded "
                                "in it" +
                                kAdvice;
    if (!c.changed) {
      // All of it went in (and tar refused the random bytes).
      EXPECT_TRUE(received == archive) << received.size();
      EXPECT_EQ(std::string::npos, r.out.find("damaged")) << r.out;
      continue;
    }
    EXPECT_EQ(255, r.status) << r.out << r.err;
    EXPECT_EQ(damaged, r.out.substr(r.out.size() - std::min(r.out.size(), damaged.size())))
        << r.out;
    // The first piece went in before the change, nothing changed after it.
    EXPECT_GE(received.size(), static_cast<size_t>(kPieceSize));
    EXPECT_LE(received.size(), static_cast<size_t>(3 * kPieceSize));
    EXPECT_TRUE(received == archive.substr(0, received.size())) << "changed bytes were fed";
    EXPECT_FALSE(PathExists(run + "/ovsetup"));
    EXPECT_FALSE(PathExists(run + "/xxextract.tmp"));
  }
}

// A launcher whose package file is cut short after it was opened and
// found whole: the command line is parsed between the two, so the cut
// comes at that step.
class CuttingStage1 : public Stage1 {
 public:
  CuttingStage1(const std::string& path, long long nKeep) : m_path(path), m_nKeep(nKeep) {}
  void ParseCmdLine(int argc, char** argv) override {
    if (truncate(m_path.c_str(), static_cast<off_t>(m_nKeep)) != 0) _exit(100);
    Stage1::ParseCmdLine(argc, argv);
  }

 private:
  std::string m_path;
  long long m_nKeep;
};

TEST_F(LauncherIntegrityTest, ShortReadShowsItsMessageAndIsThenRefused) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "bz2"}, "pkg");
  const orvex_test::PackageRecord rec = orvex_test::ReadPackageRecord(pkg);
  const std::string whole = ReadFile(pkg);
  // The file ends in the middle of the image.
  const long long nImageAt =
      static_cast<long long>(whole.size()) - rec.nArchiveSize - rec.nDecompressorSize;
  const long long nKeep = nImageAt + rec.nDecompressorSize / 2;
  for (bool silent : {false, true}) {
    const std::string run = RunDir(silent ? "quiet" : "loud");
    const std::string cut = tmp_.Sub(silent ? "cut-quiet" : "cut-loud");
    WriteFile(cut, whole, 0755);
    PlantLeftovers(run);
    const std::string before = Snapshot(run);
    RunOptions opts;
    opts.cwd = run;
    ChildResult r = orvex_test::RunInChild(
        [&]() {
          // The file that runs is this test: Main reads the file that
          // argv[0] names, which holds the record it is given.
          std::vector<char*> argv = {const_cast<char*>(cut.c_str())};
          if (silent) {
            argv.push_back(const_cast<char*>("-s"));
            argv.push_back(const_cast<char*>("4838"));
          }
          argv.push_back(nullptr);
          Stage1* pStage1 = new CuttingStage1(cut, nKeep);
          pStage1->SetPackageLayout(rec.layout);
          pStage1->Main(rec.nArchiveSize, rec.nDecompressorSize, "bz2",
                        static_cast<int>(argv.size() - 1), argv.data());
        },
        opts);
    EXPECT_EQ(255, r.status);
    if (silent) {
      EXPECT_EQ("", r.out);
    } else {
      const std::string head = ExtractingLine(0) + "\nError: short read (" +
                               std::to_string(rec.nDecompressorSize / 2) + "/" +
                               std::to_string(rec.nDecompressorSize) + " bytes) (";
      EXPECT_EQ(head, r.out.substr(0, head.size())) << r.out;
      const size_t archive =
          r.out.find("\nError: short read (0/" + std::to_string(rec.nArchiveSize) + " bytes) (");
      EXPECT_NE(std::string::npos, archive) << r.out;
      const std::string tail =
          std::string(kDamaged) + "its decompressor image cannot be read whole" + kAdvice;
      EXPECT_EQ(tail, r.out.substr(r.out.size() - std::min(r.out.size(), tail.size()))) << r.out;
    }
    EXPECT_EQ(before, Snapshot(run)) << "the current directory was touched";
  }
}

TEST_F(LauncherIntegrityTest, VerifyTellsFilesThatAreNoWholePackage) {
  const std::string pkg = Build({"--payload", Tree(), "--tag", "tgz"}, "pkg");
  for (const auto& c : orvex_test::FilesThatAreNoPackage(tmp_, ORVEX_LAUNCHER_TEMPLATE)) {
    ChildResult v = Ovpack({"verify", c.path});
    EXPECT_EQ(c.status, v.status) << c.path;
    EXPECT_NE(std::string::npos, v.err.find(c.message)) << v.err;
  }
  ChildResult v = Ovpack({"verify"});
  EXPECT_EQ(2, v.status);
  v = Ovpack({"verify", "--help"});
  EXPECT_EQ(0, v.status);
  EXPECT_NE(std::string::npos, v.out.find("Usage: ovpack verify [--key PUBFILE] FILE")) << v.out;
}

}  // namespace
