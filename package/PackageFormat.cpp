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

// The fields of the versions after the first, as a record of version 1
// leaves them.
void ClearLaterFields(PackageLayout& layout) {
  memset(layout.abChunkDigests, 0, sizeof layout.abChunkDigests);
  layout.nRecordAt = 0;
  layout.nPieceSize = kPieceSize;
  layout.nTableSize = 0;
  layout.nTextsSize = 0;
  memset(layout.abLauncherDigest, 0, kSha256Size);
  memset(layout.abTableDigest, 0, kSha256Size);
  memset(layout.abTextsDigest, 0, kSha256Size);
  memset(layout.abSignature, 0, sizeof layout.abSignature);
}

// The chunk digests of a record of version 2 into layout, once its chunk
// count and its digest are right.
bool ParseVersion2(const uint8_t* pRecord, int32_t nArchive, PackageLayout& layout) {
  int nChunkSize = 0, nChunks = 0, nLastChunk = 0;
  PackageFormat::PlanChunks(nArchive, nArchive, nChunkSize, nChunks, nLastChunk);
  uint8_t digest[kSha256Size];
  OV_sha256_data(pRecord, offsetof(LauncherRecordV2, abRecordDigest), digest);
  if (GetInt32(pRecord + offsetof(LauncherRecordV2, nChunks)) != nChunks ||
      memcmp(digest, pRecord + offsetof(LauncherRecordV2, abRecordDigest), kSha256Size) != 0) {
    return false;
  }
  memcpy(layout.abChunkDigests, pRecord + offsetof(LauncherRecordV2, abChunkDigests),
         sizeof layout.abChunkDigests);
  return true;
}

// The fields of a record of version 3 into layout, once its digest is right
// and they fit its sizes.
bool ParseVersion3(const uint8_t* pRecord, int32_t nArchive, int32_t nDecompressor,
                   int32_t nLauncher, PackageLayout& layout) {
  uint8_t digest[kSha256Size];
  OV_sha256_data(pRecord, offsetof(LauncherRecord, abRecordDigest), digest);
  const int32_t nRecordAt = GetInt32(pRecord + offsetof(LauncherRecord, nRecordAt));
  const int32_t nPieceSize = GetInt32(pRecord + offsetof(LauncherRecord, nPieceSize));
  const int32_t nTableSize = GetInt32(pRecord + offsetof(LauncherRecord, nTableSize));
  const int32_t nTextsSize = GetInt32(pRecord + offsetof(LauncherRecord, nTextsSize));
  if (memcmp(digest, pRecord + offsetof(LauncherRecord, abRecordDigest), kSha256Size) != 0 ||
      nPieceSize < 1 || nPieceSize > kPieceSize ||
      nTableSize != PackageFormat::TableSize(nDecompressor, nArchive, nPieceSize) ||
      nTextsSize < 0 || static_cast<size_t>(nTextsSize) > kMaxProductTextsSize || nRecordAt < 0 ||
      static_cast<long long>(nRecordAt) + static_cast<long long>(kLauncherRecordSize) > nLauncher) {
    return false;
  }
  layout.nRecordAt = nRecordAt;
  layout.nPieceSize = nPieceSize;
  layout.nTableSize = nTableSize;
  layout.nTextsSize = nTextsSize;
  memcpy(layout.abLauncherDigest, pRecord + offsetof(LauncherRecord, abLauncherDigest),
         kSha256Size);
  memcpy(layout.abTableDigest, pRecord + offsetof(LauncherRecord, abTableDigest), kSha256Size);
  memcpy(layout.abTextsDigest, pRecord + offsetof(LauncherRecord, abTextsDigest), kSha256Size);
  memcpy(layout.abSignature, pRecord + offsetof(LauncherRecord, signature),
         sizeof layout.abSignature);
  return true;
}

}  // namespace

long long PackageFormat::FindRecord(const void* p, size_t n) {
  const char* pData = static_cast<const char*>(p);
  // The versions' markers differ in their last byte only.
  const char* pMagic = LauncherRecordMagic(kOldestRecordVersion);
  const size_t nPrefix = kLauncherRecordMagicSize - 1;
  if (n < kLauncherRecordMagicSize) return -1;
  const size_t nLast = n - kLauncherRecordMagicSize;
  for (size_t at = 0; at <= nLast;) {
    const void* pHit = memchr(pData + at, pMagic[0], nLast - at + 1);
    if (pHit == nullptr) return -1;
    at = static_cast<size_t>(static_cast<const char*>(pHit) - pData);
    const char cVersion = pData[at + nPrefix];
    if (memcmp(pData + at, pMagic, nPrefix) == 0 && cVersion >= kOldestRecordVersion &&
        cVersion <= kLauncherRecordVersion) {
      return static_cast<long long>(at);
    }
    ++at;
  }
  return -1;
}

size_t PackageFormat::RecordSize(int nVersion) {
  if (nVersion == 1) return kLauncherRecordV1Size;
  if (nVersion == 2) return kLauncherRecordV2Size;
  return kLauncherRecordSize;
}

int PackageFormat::PieceCount(long long nSize, int32_t nPieceSize) {
  if (nPieceSize < 1) nPieceSize = 1;
  if (nSize <= 0) return 0;
  return static_cast<int>((nSize + nPieceSize - 1) / nPieceSize);
}

long long PackageFormat::TableSize(int32_t nDecompressorSize, int32_t nArchiveSize,
                                   int32_t nPieceSize) {
  return (static_cast<long long>(PieceCount(nDecompressorSize, nPieceSize)) +
          PieceCount(nArchiveSize, nPieceSize)) *
         static_cast<long long>(kSha256Size);
}

int PackageFormat::TableEntry(const PackageLayout& layout, bool bArchive, int nPiece) {
  return bArchive ? PieceCount(layout.nDecompressorSize, layout.nPieceSize) + nPiece : nPiece;
}

int PackageFormat::SignerKeyId(const PackageLayout& layout, char* szText) {
  szText[0] = '\0';
  if (layout.nVersion < 3) return 0;
  bool bSigned = false;
  for (uint8_t b : layout.abSignature) bSigned = bSigned || b != 0;
  if (!bSigned) return 0;
  const uint8_t* pId = layout.abSignature + offsetof(LauncherSignature, abKeyId);
  uint64_t nId = 0;
  for (int i = 7; i >= 0; --i) nId = nId << 8 | pId[i];
  snprintf(szText, 17, "%llX", static_cast<unsigned long long>(nId));
  return 1;
}

void PackageFormat::BlankRecord(void* p, size_t n, long long nAt, long long nRecordAt) {
  const long long nFrom = nRecordAt > nAt ? nRecordAt : nAt;
  const long long nRecordEnd = nRecordAt + static_cast<long long>(kLauncherRecordSize);
  const long long nEnd = nAt + static_cast<long long>(n);
  const long long nTo = nRecordEnd < nEnd ? nRecordEnd : nEnd;
  if (nFrom >= nTo) return;
  memset(static_cast<char*>(p) + (nFrom - nAt), 0, static_cast<size_t>(nTo - nFrom));
}

int PackageFormat::ParseRecord(const void* p, size_t n, PackageLayout& layout) {
  const uint8_t* pRecord = static_cast<const uint8_t*>(p);
  if (n < kLauncherRecordMagicSize) return kDamagedRecord;
  int nVersion = 0;
  for (int v = kOldestRecordVersion; v <= kLauncherRecordVersion; ++v) {
    if (memcmp(pRecord, LauncherRecordMagic(v), kLauncherRecordMagicSize) == 0) nVersion = v;
  }
  const size_t nSize = RecordSize(nVersion);
  if (nVersion == 0 || n < nSize) return kDamagedRecord;
  bool bAllZero = true;
  for (size_t i = kLauncherRecordMagicSize; i < nSize; ++i) {
    if (pRecord[i] != 0) bAllZero = false;
  }
  layout.nVersion = nVersion;
  if (bAllZero) return kEmptyRecord;

  if (GetInt32(pRecord + offsetof(LauncherRecord, nFilled)) != kRecordFilled) return kDamagedRecord;
  const int32_t nArchive = GetInt32(pRecord + offsetof(LauncherRecord, nArchiveSize));
  const int32_t nDecompressor = GetInt32(pRecord + offsetof(LauncherRecord, nDecompressorSize));
  const int32_t nLauncher = GetInt32(pRecord + offsetof(LauncherRecord, nLauncherSize));
  if (nArchive < 0 || nDecompressor < 0 || nLauncher < 0 ||
      static_cast<long long>(nArchive) + nDecompressor > INT32_MAX) {
    return kDamagedRecord;
  }
  ClearLaterFields(layout);
  if (nVersion == 2 && !ParseVersion2(pRecord, nArchive, layout)) return kDamagedRecord;
  if (nVersion == 3 && !ParseVersion3(pRecord, nArchive, nDecompressor, nLauncher, layout)) {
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
  const int nVersion =
      layout.nVersion >= kOldestRecordVersion && layout.nVersion <= kLauncherRecordVersion
          ? layout.nVersion
          : kLauncherRecordVersion;
  memset(pRecord, 0, RecordSize(nVersion));
  memcpy(pRecord, LauncherRecordMagic(nVersion), kLauncherRecordMagicSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nArchiveSize), layout.nArchiveSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nDecompressorSize), layout.nDecompressorSize);
  // The tag is NUL-padded; all eight bytes may be text.
  memcpy(pRecord + offsetof(LauncherRecord, szTag), layout.szTag,
         strnlen(layout.szTag, sizeof(LauncherRecord::szTag)));
  PutInt32(pRecord + offsetof(LauncherRecord, nLauncherSize), layout.nLauncherSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nFilled), kRecordFilled);
  memcpy(pRecord + offsetof(LauncherRecord, abDecompressorDigest), layout.abDecompressorDigest,
         kSha256Size);
  memcpy(pRecord + offsetof(LauncherRecord, abArchiveDigest), layout.abArchiveDigest, kSha256Size);
  if (nVersion == 1) return;
  if (nVersion == 2) {
    int nChunkSize = 0, nChunks = 0, nLastChunk = 0;
    PlanChunks(layout.nArchiveSize, layout.nArchiveSize, nChunkSize, nChunks, nLastChunk);
    PutInt32(pRecord + offsetof(LauncherRecordV2, nChunks), nChunks);
    memcpy(pRecord + offsetof(LauncherRecordV2, abChunkDigests), layout.abChunkDigests,
           static_cast<size_t>(nChunks) * kSha256Size);
    OV_sha256_data(pRecord, offsetof(LauncherRecordV2, abRecordDigest),
                   pRecord + offsetof(LauncherRecordV2, abRecordDigest));
    return;
  }
  PutInt32(pRecord + offsetof(LauncherRecord, nRecordAt), layout.nRecordAt);
  PutInt32(pRecord + offsetof(LauncherRecord, nPieceSize), layout.nPieceSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nTableSize), layout.nTableSize);
  PutInt32(pRecord + offsetof(LauncherRecord, nTextsSize), layout.nTextsSize);
  memcpy(pRecord + offsetof(LauncherRecord, abLauncherDigest), layout.abLauncherDigest,
         kSha256Size);
  memcpy(pRecord + offsetof(LauncherRecord, abTableDigest), layout.abTableDigest, kSha256Size);
  memcpy(pRecord + offsetof(LauncherRecord, abTextsDigest), layout.abTextsDigest, kSha256Size);
  OV_sha256_data(pRecord, offsetof(LauncherRecord, abRecordDigest),
                 pRecord + offsetof(LauncherRecord, abRecordDigest));
  memcpy(pRecord + offsetof(LauncherRecord, signature), layout.abSignature,
         sizeof layout.abSignature);
}

void PackageFormat::PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                               int& nLastChunk) {
  nChunkSize = nArchiveSize / 20;
  if (nChunkSize < 1) nChunkSize = 1;
  if (nRead <= 0) {
    nChunks = 0;
    nLastChunk = 0;
    return;
  }
  nChunks = static_cast<int>((static_cast<long long>(nRead) + nChunkSize - 1) / nChunkSize);
  nLastChunk = nRead - (nChunks - 1) * nChunkSize;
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
