// Helpers for tests that make and run real installer packages: ovpack run
// as a program, a payload tree with a second stage that records where and
// how it was started, the launcher record of a package file (read and
// rewritten in place, or as an older record version), files that are no package, and the launcher's
// expected progress output. Header only; its includer is built with
// ORVEX_OVPACK naming the ovpack program.
#ifndef TESTS_SUPPORT_PACKAGEKIT_H_
#define TESTS_SUPPORT_PACKAGEKIT_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "package/ArchiveDigest.h"
#include "package/PackageFormat.h"
#include "package/PackageHead.h"
#include "package/PieceDigest.h"
#include "package/sha256.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_OVPACK
#error "ORVEX_OVPACK must name the ovpack program"
#endif
#if !defined(ORVEX_DECOMPRESSOR_DIR) || !defined(ORVEX_DECOMPRESSOR_CPUS)
#error "ORVEX_DECOMPRESSOR_DIR and ORVEX_DECOMPRESSOR_CPUS must name the kit's decompressor images"
#endif

namespace orvex_test {

// Runs "ovpack <args>" with the options and waits for it.
inline ChildResult Ovpack(const std::vector<std::string>& args,
                          const RunOptions& opts = RunOptions()) {
  std::vector<std::string> argv = {ORVEX_OVPACK};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, opts);
}

// The machines the build makes the kit's decompressor images for, the
// native one first ("x86_64", "i386").
inline std::vector<std::string> DecompressorCpus() {
  std::vector<std::string> cpus;
  const std::string list = ORVEX_DECOMPRESSOR_CPUS;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) cpus.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return cpus;
}

// The kit's decompressor image name ("bzip2", "unzip", "zstd") for cpu in
// the build tree.
inline std::string KitDecompressor(const std::string& cpu, const std::string& name) {
  return std::string(ORVEX_DECOMPRESSOR_DIR) + "/" + cpu + "/" + name;
}

// The tags of the package format's table, in its order, for the tests that
// go through every archive type.
inline std::vector<const char*> KnownTags() {
  std::vector<const char*> tags;
  for (const PackageTag* p = PackageFormat::Tags(); p->szTag != nullptr; ++p) {
    tags.push_back(p->szTag);
  }
  return tags;
}

// A second stage for "Bin/setup.sh": prints "STAGE2" and writes into
// "../stage2.txt" (beside the work directory) its working directory, then
// each argument as "[arg]" on a line, then the SigIgn mask of its process.
inline std::string RecordingSetupScript(const std::string& marker = "STAGE2") {
  return "rec=../stage2.txt\n"
         "pwd > \"$rec\"\n"
         "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$rec\"; done\n"
         "grep '^SigIgn:' /proc/$$/status >> \"$rec\"\n"
         "printf '" +
         marker + "\\n'\n";
}

// Makes dir/Bin/setup.sh (the recording script) and dir/readme.txt.
inline void MakeRecordingTree(const std::string& dir) {
  MakeDirs(dir + "/Bin");
  WriteFile(dir + "/Bin/setup.sh", RecordingSetupScript(), 0644);
  WriteFile(dir + "/readme.txt", "payload\n", 0644);
}

struct PackageRecord {
  bool bFound = false;
  long long nOffset = -1;                      // of the record in the file
  int nState = PackageFormat::kDamagedRecord;  // as PackageFormat::ParseRecord says
  int32_t nArchiveSize = 0;
  int32_t nDecompressorSize = 0;
  std::string tag;
  int32_t nFilled = 0;  // kRecordFilled for a filled record, else 0
  PackageLayout layout;
};

// The first launcher record in the file at path. The file is read only as
// far as the record, which lies in the launcher at its head.
inline PackageRecord ReadPackageRecord(const std::string& path) {
  PackageRecord r;
  std::ifstream in(path, std::ios::binary);
  std::string data;
  std::vector<char> buf(1 << 20);
  long long at = -1;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    data.append(buf.data(), static_cast<size_t>(in.gcount()));
    if (at < 0) at = PackageFormat::FindRecord(data.data(), data.size());
    if (at >= 0 && data.size() >= static_cast<size_t>(at) + kLauncherRecordSize) break;
  }
  if (at < 0) return r;
  r.bFound = true;
  r.nOffset = at;
  r.nState =
      PackageFormat::ParseRecord(data.data() + at, data.size() - static_cast<size_t>(at), r.layout);
  if (r.nState != PackageFormat::kFilledRecord) return r;
  r.nArchiveSize = r.layout.nArchiveSize;
  r.nDecompressorSize = r.layout.nDecompressorSize;
  r.tag = r.layout.szTag;
  r.nFilled = kRecordFilled;
  return r;
}

// Rewrites the filled record's sizes and tag in the package file, keeping
// its digests (the piece table's size follows the sizes, so that the record
// stays one the launcher reads). Returns false when the file holds no
// filled record.
inline bool PatchPackageRecord(const std::string& path, int32_t nArchiveSize,
                               int32_t nDecompressorSize, const std::string& tag) {
  PackageRecord r = ReadPackageRecord(path);
  if (r.nState != PackageFormat::kFilledRecord) return false;
  std::string data = ReadFile(path);
  r.layout.nArchiveSize = nArchiveSize;
  r.layout.nDecompressorSize = nDecompressorSize;
  if (r.layout.nVersion >= 3) {
    r.layout.nTableSize = static_cast<int32_t>(
        PackageFormat::TableSize(nDecompressorSize, nArchiveSize, r.layout.nPieceSize));
  }
  memset(r.layout.szTag, 0, sizeof r.layout.szTag);
  memcpy(r.layout.szTag, tag.data(), std::min(tag.size(), sizeof r.layout.szTag - 1));
  PackageFormat::FillRecord(&data[static_cast<size_t>(r.nOffset)], r.layout);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// The package at path as an ovpack of record version nVersion (1 or 2)
// made it: launcher, image and archive end to end, the record holding the
// chunk digests of that version. "" when the file holds no filled record.
inline std::string OlderRecordPackage(const std::string& path, int nVersion) {
  const PackageRecord rec = ReadPackageRecord(path);
  if (rec.nState != PackageFormat::kFilledRecord) return "";
  PackageLayout layout = rec.layout;
  layout.nVersion = nVersion;
  const std::string whole = ReadFile(path);
  const std::string pieces =
      whole.substr(whole.size() - static_cast<size_t>(rec.nArchiveSize + rec.nDecompressorSize));
  ArchiveDigest chunks(rec.nArchiveSize);
  chunks.Append(pieces.data() + rec.nDecompressorSize, static_cast<size_t>(rec.nArchiveSize));
  if (chunks.Finish(layout) != 0) return "";
  std::string bytes = whole.substr(0, static_cast<size_t>(layout.nLauncherSize));
  bytes.replace(static_cast<size_t>(rec.nOffset), kLauncherRecordSize, kLauncherRecordSize, '\0');
  PackageFormat::FillRecord(&bytes[static_cast<size_t>(rec.nOffset)], layout);
  return bytes + pieces;
}

// The head of a package (PackageHead::Make) of the launcher template at
// launcherPath, the decompressor image, an archive of layout.nArchiveSize
// bytes whose whole digest layout holds and whose piece digests are
// archiveTable, the tag and the product texts piece texts: the launcher part,
// the texts and the piece table. "" when the template holds no record.
inline std::string PackageHeadOf(const std::string& launcherPath, const std::string& decompressor,
                                 const std::string& tag, const std::string& archiveTable,
                                 PackageLayout& layout, const std::string& texts = "") {
  std::string data = ReadFile(launcherPath);
  const long long at = PackageFormat::FindRecord(data.data(), data.size());
  if (at < 0) return "";
  memset(layout.szTag, 0, sizeof layout.szTag);
  memcpy(layout.szTag, tag.data(), std::min(tag.size(), sizeof layout.szTag - 1));
  return PackageHead::Make(data, static_cast<size_t>(at), texts, decompressor, archiveTable,
                           layout);
}

// Writes a package of the launcher template at launcherPath, the
// decompressor image and the archive as they are, its record filled with
// their sizes, the tag and their digests: also of an archive that ovpack
// build refuses. Returns false when the template holds no record or the
// file cannot be written (mode 0755).
inline bool AssemblePackage(const std::string& launcherPath, const std::string& decompressor,
                            const std::string& archive, const std::string& tag,
                            const std::string& path) {
  PackageLayout layout;
  layout.nArchiveSize = static_cast<int32_t>(archive.size());
  PieceDigest digest(layout.nArchiveSize, layout.nPieceSize);
  digest.Append(archive.data(), archive.size());
  std::string table;
  digest.Finish(layout.abArchiveDigest, table);
  const std::string head = PackageHeadOf(launcherPath, decompressor, tag, table, layout);
  if (head.empty()) return false;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head << decompressor << archive;
    if (!out) return false;
  }
  return chmod(path.c_str(), 0755) == 0;
}

// The same for a large archive in the file at archivePath, read piece by
// piece: a piece of zeros becomes a hole in the package, so that a sparse
// archive makes a sparse package, quickly and without filling the disk.
inline bool AssembleSparsePackage(const std::string& launcherPath, const std::string& decompressor,
                                  const std::string& archivePath, const std::string& tag,
                                  const std::string& path) {
  const size_t kPiece = 1 << 20;
  std::vector<char> buf(kPiece);
  const std::vector<char> zeros(kPiece);
  const int in = open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, 0755);
  struct stat64 st;
  bool bOk = in >= 0 && out >= 0 && fstat64(in, &st) == 0 && st.st_size <= INT32_MAX;
  PackageLayout layout;
  layout.nArchiveSize = bOk ? static_cast<int32_t>(st.st_size) : 0;
  PieceDigest digest(layout.nArchiveSize, layout.nPieceSize);
  // The head's length does not depend on what the record holds: the
  // archive goes in first, behind the room for the head and the image.
  const long long nBase = static_cast<long long>(
      ReadFile(launcherPath).size() +
      static_cast<size_t>(PackageFormat::TableSize(static_cast<int32_t>(decompressor.size()),
                                                   layout.nArchiveSize, layout.nPieceSize)) +
      decompressor.size());
  for (long long at = 0; bOk && at < layout.nArchiveSize; at += static_cast<long long>(kPiece)) {
    const ssize_t n = pread64(in, buf.data(), kPiece, at);
    bOk = n > 0;
    if (!bOk) break;
    digest.Append(buf.data(), static_cast<size_t>(n));
    if (memcmp(buf.data(), zeros.data(), static_cast<size_t>(n)) == 0) continue;
    bOk = pwrite64(out, buf.data(), static_cast<size_t>(n), nBase + at) == n;
  }
  std::string table;
  bOk = bOk && digest.Finish(layout.abArchiveDigest, table) == 0;
  const std::string head =
      PackageHeadOf(launcherPath, decompressor, tag, table, layout) + decompressor;
  bOk = bOk && static_cast<long long>(head.size()) == nBase &&
        pwrite64(out, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
        ftruncate64(out, nBase + layout.nArchiveSize) == 0;
  if (in >= 0) close(in);
  if (out >= 0) bOk = close(out) == 0 && bOk;
  return bOk && chmod(path.c_str(), 0755) == 0;
}

// A file that is no installer package: the status and a part of the message
// every ovpack command that reads a package gives for it.
struct NotAPackage {
  std::string path;
  int status;
  const char* message;
};

// The files that are no package of every reading command: a text file (made
// as tmp.Sub("text")), the empty launcher template at launcherPath, and a
// file that does not exist (tmp.Sub("missing")).
inline std::vector<NotAPackage> FilesThatAreNoPackage(const TempDir& tmp,
                                                      const std::string& launcherPath) {
  WriteFile(tmp.Sub("text"), "hello\n");
  return {
      {tmp.Sub("text"), 3, "is not an Orvex installer package"},
      {launcherPath, 3, "empty launcher template"},
      {tmp.Sub("missing"), 1, "cannot read"},
  };
}

// The number of progress dots for an archive of nSize bytes read in full:
// chunks of nSize / 20 (at least 1), rounded up.
inline int ExpectedDots(int nSize) {
  if (nSize <= 0) return 0;
  const int nChunk = nSize / 20 > 0 ? nSize / 20 : 1;
  return (nSize + nChunk - 1) / nChunk;
}

// "Extracting files for Orvex installation..." and n dots.
inline std::string ExtractingLine(int nDots) {
  return "Extracting files for Orvex installation..." +
         std::string(static_cast<size_t>(nDots), '.');
}

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_PACKAGEKIT_H_
