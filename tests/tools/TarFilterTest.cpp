// The tar filter between the decompressor and tar, through its header: what
// tar made passes as tar reads it (byte for byte where no extended header is
// involved), what tar must not make is left out and named, what cannot be
// read as tar reads it is refused with the member or archive named, and a
// stream cut short is refused after the whole blocks before the cut. Each run
// of the filter is a child process, whose standard error holds its
// messages and whose standard output the bytes it passed on.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/TarStream.h"
#include "tests/support/TempDir.h"
#include "tools/ovpack/TarFilter.h"

namespace orvex_test {
namespace {

const size_t kBlock = 512;

// What one run of the filter gave: status is the number of members left
// out, or 255 when Take refused.
struct Filtered {
  int status = -1;
  std::string out;  // the bytes for tar
  std::string err;  // the messages
};

// Feeds bytes to a filter for the archive "pkg.run" in pieces of nPiece
// bytes (0: at once), then the end of the stream.
Filtered Filter(const std::string& bytes, size_t nPiece = 0) {
  ChildResult r = RunInChild([&] {
    TarFilter filter("pkg.run");
    std::string out;
    int rc = 0;
    const size_t n = nPiece == 0 ? std::max<size_t>(bytes.size(), 1) : nPiece;
    for (size_t at = 0; rc == 0 && at < bytes.size(); at += n)
      rc = filter.Take(bytes.data() + at, std::min(n, bytes.size() - at), out);
    if (rc == 0) rc = filter.Take(nullptr, 0, out);
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    _exit(rc == 0 ? filter.skipped() : 255);
  });
  return {r.status, r.out, r.err};
}

// The archive's bytes up to its end (the first zero block: the archives
// here hold no data block of zeros), and the two zero blocks that the
// filter writes in place of what follows.
std::string UpToItsEnd(const std::string& tar) {
  const std::string zero(kBlock, '\0');
  for (size_t at = 0; at + kBlock <= tar.size(); at += kBlock) {
    if (tar.compare(at, kBlock, zero) == 0) return tar.substr(0, at) + zero + zero;
  }
  return tar;
}

class TarFilterTest : public ::testing::Test {
 protected:
  // tar's listing of an archive's bytes: type, mode, owner, size, time, name
  // and link target of every member.
  ChildResult Listing(const std::string& bytes) {
    const std::string file = tmp_.Sub("listed.tar");
    WriteFile(file, bytes);
    return RunProgram({"tar", "--numeric-owner", "--full-time", "-tvf", file});
  }

  // tar's own archive of the tree "t" under tmp_ in the format given, with
  // owners that are nobody's here.
  std::string TarOf(const std::string& format) {
    const std::string file = tmp_.Sub(format + ".tar");
    ChildResult r =
        RunProgram({"tar", "-C", tmp_.path(), "--format=" + format, "--owner=1234", "--group=5678",
                    "--numeric-owner", "--sort=name", "-cf", file, "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(file);
  }

  // A tree of the kinds of entry a payload holds: files of no block, one
  // block and several (binary), an executable, a symbolic and a hard link,
  // a sticky directory and a name of 121 bytes in a deep directory.
  void MakeTree() {
    std::string binary;
    for (int i = 0; i < 1500; ++i) binary += static_cast<char>(i % 256);
    MakeDirs(tmp_.Sub("t/Bin"));
    MakeDirs(tmp_.Sub("t/shared"));
    MakeDirs(tmp_.Sub("t/" + std::string(60, 'd')));
    WriteFile(tmp_.Sub("t/Bin/server"), binary, 0755);
    WriteFile(tmp_.Sub("t/empty"), "");
    WriteFile(tmp_.Sub("t/block"), std::string(kBlock, 'b'));
    WriteFile(tmp_.Sub("t/" + std::string(60, 'd') + "/" + std::string(58, 'f')), "deep\n");
    ASSERT_EQ(RunShell("cd '" + tmp_.path() +
                       "' && chmod 1777 t/shared && ln -s Bin/server t/link && "
                       "ln t/block t/hard")
                  .status,
              0);
  }

  TempDir tmp_{"tarfilter"};
};

// tar's archives in its three formats reach tar as tar made them, whatever
// the pieces the stream comes in: the same members with their modes,
// owners, times, names and link targets, and the same data. Without an
// extended header (ustar, whose prefix field holds the long name) the bytes
// are the archive's own up to its end.
TEST_F(TarFilterTest, MembersReachTarAsTheyWereMade) {
  MakeTree();
  const struct {
    const char* format;
    bool bSameBytes;
  } cases[] = {{"ustar", true}, {"gnu", false}, {"pax", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string tar = TarOf(c.format);
    const Filtered whole = Filter(tar);
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    for (size_t nPiece : {size_t{1}, size_t{100}, kBlock, size_t{1500}}) {
      EXPECT_EQ(Filter(tar, nPiece).out, whole.out) << "in pieces of " << nPiece;
    }
    if (c.bSameBytes) {
      EXPECT_EQ(whole.out, UpToItsEnd(tar));
    }
    const ChildResult before = Listing(tar), after = Listing(whole.out);
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, before.out);
    EXPECT_NE(after.out.find(" 1234/5678 "), std::string::npos) << "owners pass as they are";

    const std::string dir = tmp_.Sub(std::string("x-") + c.format);
    MakeDirs(dir);
    WriteFile(tmp_.Sub("filtered.tar"), whole.out);
    ASSERT_EQ(RunProgram({"tar", "-C", dir, "-xf", tmp_.Sub("filtered.tar")}).status, 0);
    ChildResult diff = RunProgram({"diff", "-r", "--no-dereference", tmp_.Sub("t"), dir + "/t"});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }
}

// Device nodes, FIFOs, set-id files (of any type tar makes a file of) and
// hard links to them are left out with their data, each named in a warning;
// a directory keeps its entry without its set-id bits, its sticky bit
// kept; what follows passes with its data.
TEST_F(TarFilterTest, WhatTarMustNotMakeIsLeftOutAndNamed) {
  TarStream s;
  s.File("before", "1\n");
  const struct {
    const char* name;
    const char* why;
  } leftOut[] = {
      {"dev/null", "a device node"},
      {"dev/sda", "a device node"},
      {"fifo", "a FIFO"},
      {"suid", "a setuid file"},
      {"sgid", "a setgid file"},
      {"odd", "a setuid file"},
      {"to-suid", "a hard link to a member left out"},
  };
  s.Add("dev/null", '3', 0, 0666, "", 1, 3)
      .Add("dev/sda", '4', 0, 0660, "", 8, 0)
      .Add("fifo", '6', 0, 0644)
      .File("suid", std::string(700, 'u'), 04755)
      .File("sgid", "g\n", 02711)
      .Add("odd", 'Q', 3, 04755)  // a type tar knows not: it makes a file
      .Data("odd")
      .Add("to-suid", '1', 0, 0755, "suid")
      .Add("setgid-dir/", '5', 0, 02775)
      .Add("sticky/", '5', 0, 01777)
      .File("after", "2\n")
      .End();
  const Filtered f = Filter(s.bytes());
  EXPECT_EQ(f.status, static_cast<int>(sizeof leftOut / sizeof leftOut[0]));
  std::string warnings;
  for (const auto& l : leftOut)
    warnings += std::string("ovpack: warning: left out ") + l.name + ": " + l.why + "\n";
  EXPECT_EQ(f.err, warnings);

  const ChildResult list = Listing(f.out);
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < list.out.size();) {
    size_t end = list.out.find('\n', at);
    const std::string line = list.out.substr(at, end - at);
    // Mode and name: the first and the last word.
    lines.push_back(line.substr(0, 10) + " " + line.substr(line.rfind(' ') + 1));
    at = end + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"-rw-r--r-- before", "drwxrwxr-x setgid-dir/",
                                             "drwxrwxrwt sticky/", "-rw-r--r-- after"}));
  WriteFile(tmp_.Sub("filtered.tar"), f.out);
  ChildResult data = RunProgram({"tar", "-xOf", tmp_.Sub("filtered.tar"), "after"});
  EXPECT_EQ(data.out, "2\n") << data.err;
}

// What tar would read otherwise than the filter, or by a sparse map, is
// refused with one message naming the member (or the archive), and nothing
// of it is passed on: the bytes for tar end with the member before it.
TEST_F(TarFilterTest, WhatCannotBeReadAsTarReadsItIsRefused) {
  const std::string kArchive = "ovpack: the archive of pkg.run holds ";
  const std::string kSparse =
      " as a sparse file, which extract does not unpack; make the "
      "archive without --sparse\n";
  TarStream first;
  first.File("first", "1\n");
  struct Case {
    std::string name;
    std::string bytes;  // after the member "first"
    std::string err;
  };
  std::vector<Case> cases;
  // tar's sparse forms: the old GNU and star 'S' headers (with the map in
  // the header, in extension blocks, or past the data), pax 0.0, 0.1, 1.0.
  // The message names the member as tar lists it.
  for (const char* szFile :
       {"sparse-a-ustar-S-prefix-to-482.tar", "sparse-b-star-S-flag-355.tar",
        "sparse-c-pax-0.0-map-past-data.tar", "sparse-d-pax-0.1-map-past-data.tar",
        "sparse-e-pax-1.0-map-past-data.tar", "sparse-f-gnu-S-map-past-data.tar",
        "sparse-g-gnu-S-extension-block.tar"}) {
    const std::string file = std::string(ORVEX_TAR_CORPUS) + "/" + szFile;
    const std::string listed = RunProgram({"tar", "-tf", file}).out;
    const std::string member = listed.substr(0, listed.find('\n'));
    ASSERT_NE(member.find("sparse"), std::string::npos) << szFile << ": " << listed;
    cases.push_back({szFile, ReadFile(file), kArchive + member + kSparse});
  }
  std::string checksum = TarStream().File("second", "2\n").End().bytes();
  checksum[148] ^= 0x01;
  cases.push_back({"a header with a bad checksum", checksum, kArchive + "a damaged tar header\n"});
  cases.push_back({"a pax record longer than its header",
                   TarStream().Add("PaxHeaders/x", 'x', 12).Data("99 path=abc\n").bytes(),
                   kArchive + "a damaged extended header\n"});
  cases.push_back({"a pax size that is no number",
                   TarStream().Extended('x', {{"size", "12k"}}).File("second", "2\n").bytes(),
                   kArchive + "a damaged extended header\n"});
  cases.push_back({"a symbolic link with data",
                   TarStream().Add("link", '2', 3, 0777, "first").Data("abc").End().bytes(),
                   kArchive + "link with data of its own, which tar would not read\n"});
  cases.push_back({"a hard link given data by a pax size",
                   TarStream()
                       .Extended('x', {{"size", "512"}})
                       .Add("hard", '1', 0, 0644, "first")
                       .Data(std::string(kBlock, 'h'))
                       .End()
                       .bytes(),
                   kArchive + "hard with data of its own, which tar would not read\n"});
  cases.push_back({"an extended header over 1 MiB",
                   TarStream().Add("PaxHeaders/big", 'x', (1 << 20) + 1).bytes(),
                   kArchive + "an extended header of 1048577 bytes\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Filtered f = Filter(first.bytes() + c.bytes);
    EXPECT_EQ(f.status, 255);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, first.bytes());
  }
}

// A stream that ends early is no refusal of the filter's: it hands on the
// whole blocks it was given, nothing of a header it has not seen whole,
// and tar says that the archive ends inside a member's data.
TEST_F(TarFilterTest, AStreamCutShortIsRefusedAfterItsWholeBlocks) {
  std::string data;
  for (int i = 0; i < 3 * 512; ++i) data += static_cast<char>('a' + i % 26);
  TarStream s;
  s.File("one", "1\n").File("data", data).File("three", "3\n").End();
  const std::string& bytes = s.bytes();
  // tar itself reads the first two cuts as a whole archive of fewer members.
  const struct {
    const char* name;
    size_t nCut;
  } cases[] = {
      {"inside the second header", 2 * kBlock + 100},
      {"after the last member, before the end-of-archive block", 8 * kBlock},
      {"after the first data block of the second member", 4 * kBlock},
      {"inside its second data block", 4 * kBlock + 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t nPiece : {size_t{0}, size_t{200}}) {
      const Filtered f = Filter(bytes.substr(0, c.nCut), nPiece);
      EXPECT_NE(f.status, 0);
      EXPECT_EQ(f.err,
                "ovpack: the archive of pkg.run is cut short: it ends before its "
                "end-of-archive block\n");
      EXPECT_EQ(f.out, bytes.substr(0, c.nCut / kBlock * kBlock));
    }
  }
  // The whole stream still passes.
  EXPECT_EQ(Filter(bytes, 200).status, 0);
}

}  // namespace
}  // namespace orvex_test
