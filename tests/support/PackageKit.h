// Helpers for tests that make and run real installer packages: a payload
// tree with a second stage that records where and how it was started, the
// launcher record of a package file (read and rewritten in place), and the
// launcher's expected progress output. Header only.
#ifndef TESTS_SUPPORT_PACKAGEKIT_H_
#define TESTS_SUPPORT_PACKAGEKIT_H_

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launcher/LauncherRecord.h"
#include "tests/support/TempDir.h"

namespace orvex_test {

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
  long long nOffset = -1;  // of the record in the file
  int32_t nArchiveSize = 0;
  int32_t nDecompressorSize = 0;
  std::string tag;
  int32_t nFilled = 0;
};

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first launcher record in the file at path.
inline PackageRecord ReadPackageRecord(const std::string& path) {
  PackageRecord r;
  const std::string data = ReadWhole(path);
  const size_t at = data.find(std::string(LauncherRecordMagic(), kLauncherRecordMagicSize));
  if (at == std::string::npos || at + kLauncherRecordSize > data.size()) return r;
  LauncherRecord rec;
  memcpy(&rec, data.data() + at, sizeof rec);
  r.bFound = true;
  r.nOffset = static_cast<long long>(at);
  r.nArchiveSize = rec.nArchiveSize;
  r.nDecompressorSize = rec.nDecompressorSize;
  r.tag.assign(rec.szTag, strnlen(rec.szTag, sizeof rec.szTag));
  r.nFilled = rec.nFilled;
  return r;
}

// Rewrites the record's sizes and tag in the package file. Returns false when
// the file holds no record.
inline bool PatchPackageRecord(const std::string& path, int32_t nArchiveSize,
                               int32_t nDecompressorSize, const std::string& tag) {
  PackageRecord r = ReadPackageRecord(path);
  if (!r.bFound) return false;
  std::string data = ReadWhole(path);
  LauncherRecord rec;
  memcpy(&rec, data.data() + r.nOffset, sizeof rec);
  rec.nArchiveSize = nArchiveSize;
  rec.nDecompressorSize = nDecompressorSize;
  memset(rec.szTag, 0, sizeof rec.szTag);
  memcpy(rec.szTag, tag.data(), tag.size() < sizeof rec.szTag ? tag.size() : sizeof rec.szTag);
  memcpy(&data[static_cast<size_t>(r.nOffset)], &rec, sizeof rec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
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
