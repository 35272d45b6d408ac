/*
 * Translates between the bytes of a launcher record and a PackageLayout, and holds the tables of
 * archive types and second stage programs. FindRecord locates the marker in a file's bytes,
 * ParseRecord judges and decodes a record that starts at its pointer, and FillRecord writes one in
 * place. Integers pass through GetInt32 and PutInt32, so neither alignment nor the host's byte
 * order matters.
 */
#include "package/PackageFormat.h"

#include <stdio.h>
#include <string.h>

namespace {

const char* const kBzip2Pack[] = {"lbzip2", "-9", "-c", nullptr};
// -n keeps a file name and time out of the gzip header, where they would make archives of equal
// input differ.
const char* const kGzipPack[] = {"pigz", "-9", "-n", "-c", nullptr};
const char* const kCompressPack[] = {"compress", "-c", "-f", nullptr};
// Level 19 makes archives smaller than lbzip2 -9 on payload trees.
const char* const kZstdPack[] = {"zstd", "-19", "-q", "-c", nullptr};
// lbzip2 reads any bzip2 stream, on all cores.
const char* const kBzip2Read[] = {"lbzip2", "-dc", nullptr};
const char* const kGzipRead[] = {"gzip", "-dc", nullptr};
const char* const kCompressRead[] = {"uncompress", "-c", nullptr};
const char* const kZstdRead[] = {"zstd", "-dc", "-q", nullptr};

// A row with no system command runs the package's own decompressor image. The launcher joins
// command and arguments without a space, hence the leading one in " -dc". The numbers 2 for gunzip
// and 1 for unzip are exit statuses accepted as mere warnings. The null row ends every walk over
// the table.
const PackageTag kTags[] = {
    {"bz2", 1, nullptr, " -dc", "the decompressor", 0, "bzip2", kBzip2Pack, kBzip2Read, "-n",
     "tar and bzip2"},
    {"tgz", 1, "gunzip -c", "", "gunzip", 2, nullptr, kGzipPack, kGzipRead, "-p", "tar and gzip"},
    {"tz", 1, "uncompress", "", "uncompress", 0, nullptr, kCompressPack, kCompressRead, nullptr,
     "tar and compress"},
    {"zip", 0, nullptr, "", "unzip", 1, "unzip", nullptr, nullptr, nullptr, nullptr},
    {"zst", 1, nullptr, " -dc", "the decompressor", 0, "zstd", kZstdPack, kZstdRead, "-T",
     "tar and zstd"},
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// "bz2, tgz, tz, zip": room for every tag at its longest, each with a
// separator of up to two characters.
struct TagList {
  // Six rows, the null one included, give 6 * (8 + 2) + 1 = 61 bytes; the five tags joined by ", "
  // take 22 and the NUL.
  char sz[(sizeof kTags / sizeof kTags[0]) * (sizeof(LauncherRecord::szTag) + 2) + 1] = {};
};

TagList ListTags(const char* szSeparator) {
  TagList list;
  size_t at = 0;
  for (const PackageTag* p = kTags; p->szTag != nullptr; ++p) {
    const int n =
        snprintf(list.sz + at, sizeof list.sz - at, "%s%s", at == 0 ? "" : szSeparator, p->szTag);
    // snprintf returns the length it wanted, so this catches cut text; adding that length would
    // push the offset past the array and wrap the next size.
    if (n < 0 || static_cast<size_t>(n) >= sizeof list.sz - at) break;
    at += static_cast<size_t>(n);
  }
  return list;
}

// The launcher tries these in order, and the first that can be executed takes over the process. A
// null interpreter means the file is run directly.
const SecondStageForm kSecondStageForms[] = {
    {"Bin/setup", nullptr},     {"Bin/setup.sh", "bash"}, {"Bin/setup.pl", "perl"},
    {"Bin/setup.py", "python"}, {nullptr, nullptr},
};

int32_t GetInt32(const uint8_t* p) {
  // Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

void PutInt32(uint8_t* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

}  // namespace

long long PackageFormat::FindRecord(const void* p, size_t n) {
  const char* pData = static_cast<const char*>(p);
  const char* pMagic = LauncherRecordMagic();
  if (n < kLauncherRecordMagicSize) return -1;
  // The last offset at which a whole marker still fits; the size test above keeps the subtraction
  // from wrapping.
  const size_t nLast = n - kLauncherRecordMagicSize;
  for (size_t at = 0; at <= nLast;) {
    const void* pHit = memchr(pData + at, pMagic[0], nLast - at + 1);
    if (pHit == nullptr) return -1;
    at = static_cast<size_t>(static_cast<const char*>(pHit) - pData);
    if (memcmp(pData + at, pMagic, kLauncherRecordMagicSize) == 0) {
      return static_cast<long long>(at);
    }
    // Moves on by one byte only, as the marker may start inside the bytes just compared.
    ++at;
  }
  return -1;
}

// The layout is written only after the last check, so an empty or damaged record leaves it
// untouched.
int PackageFormat::ParseRecord(const void* p, size_t n, PackageLayout& layout) {
  const uint8_t* pRecord = static_cast<const uint8_t*>(p);
  if (n < kLauncherRecordSize ||
      memcmp(pRecord, LauncherRecordMagic(), kLauncherRecordMagicSize) != 0) {
    return kDamagedRecord;
  }
  bool bAllZero = true;
  for (size_t i = kLauncherRecordMagicSize; i < kLauncherRecordSize; ++i) {
    if (pRecord[i] != 0) bAllZero = false;
  }
  // This must come before the flag test: a template's flag is 0 too and would count as damage.
  if (bAllZero) return kEmptyRecord;

  if (GetInt32(pRecord + offsetof(LauncherRecord, nFilled)) != kRecordFilled) return kDamagedRecord;
  const int32_t nArchive = GetInt32(pRecord + offsetof(LauncherRecord, nArchiveSize));
  const int32_t nDecompressor = GetInt32(pRecord + offsetof(LauncherRecord, nDecompressorSize));
  const int32_t nLauncher = GetInt32(pRecord + offsetof(LauncherRecord, nLauncherSize));
  // The sum is taken in 64 bits: 2000000000 and 200000000 each fit an int32_t, but their total
  // does not, and such a record is refused.
  if (nArchive < 0 || nDecompressor < 0 || nLauncher < 0 ||
      static_cast<long long>(nArchive) + nDecompressor > INT32_MAX) {
    return kDamagedRecord;
  }
  layout.nArchiveSize = nArchive;
  layout.nDecompressorSize = nDecompressor;
  layout.nLauncherSize = nLauncher;
  memset(layout.szTag, 0, sizeof layout.szTag);
  memcpy(layout.szTag, pRecord + offsetof(LauncherRecord, szTag), sizeof(LauncherRecord::szTag));
  memcpy(layout.abDecompressorDigest, pRecord + offsetof(LauncherRecord, abDecompressorDigest),
         kSha256Size);
  memcpy(layout.abArchiveDigest, pRecord + offsetof(LauncherRecord, abArchiveDigest), kSha256Size);
  return kFilledRecord;
}

void PackageFormat::FillRecord(void* p, const PackageLayout& layout) {
  uint8_t* pRecord = static_cast<uint8_t*>(p);
  memcpy(pRecord, LauncherRecordMagic(), kLauncherRecordMagicSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nArchiveSize), layout.nArchiveSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nDecompressorSize), layout.nDecompressorSize);
  // The tag is NUL-padded; all eight bytes may be text.
  uint8_t* pTag = pRecord + offsetof(LauncherRecord, szTag);
  memset(pTag, 0, sizeof(LauncherRecord::szTag));
  // For "tz" this copies 2 bytes and leaves 6 zeros.
  memcpy(pTag, layout.szTag, strnlen(layout.szTag, sizeof(LauncherRecord::szTag)));
  PutInt32(pRecord + offsetof(LauncherRecord, nLauncherSize), layout.nLauncherSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nFilled), kRecordFilled);
  memcpy(pRecord + offsetof(LauncherRecord, abDecompressorDigest), layout.abDecompressorDigest,
         kSha256Size);
  memcpy(pRecord + offsetof(LauncherRecord, abArchiveDigest), layout.abArchiveDigest, kSha256Size);
}

// The match is exact and case-sensitive. The result points into the static table, so the caller
// must not free it.
const PackageTag* PackageFormat::FindTag(const char* szTag) {
  if (szTag == nullptr) return nullptr;
  for (const PackageTag* p = kTags; p->szTag != nullptr; ++p) {
    if (strcmp(szTag, p->szTag) == 0) return p;
  }
  return nullptr;
}

const PackageTag* PackageFormat::Tags() { return kTags; }

const char* PackageFormat::TagNames() {
  // Built on the first call and kept, so the returned pointer stays valid afterwards.
  static const TagList kNames = ListTags(", ");
  return kNames.sz;
}

const char* PackageFormat::TagChoices() {
  static const TagList kChoices = ListTags("|");
  return kChoices.sz;
}

const SecondStageForm* PackageFormat::SecondStageForms() { return kSecondStageForms; }

const char* PackageFormat::SecondStageNames() {
  // Written out by hand, so a change to kSecondStageForms needs the same change here.
  return "Bin/setup (or Bin/setup.sh, Bin/setup.pl, Bin/setup.py)";
}
