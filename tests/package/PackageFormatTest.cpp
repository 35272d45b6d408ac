// The launcher record's codec, the chunk plan and its digests, and the tag
// table, on records and archives made in memory.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "package/ArchiveDigest.h"
#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"
#include "package/PackageHead.h"
#include "package/PieceDigest.h"
#include "package/ProductTexts.h"
#include "package/sha256.h"

namespace {

// A template's record of nVersion: the marker, then zeros.
std::string EmptyRecord(int nVersion = kLauncherRecordVersion) {
  std::string r(PackageFormat::RecordSize(nVersion), '\0');
  memcpy(&r[0], LauncherRecordMagic(nVersion), kLauncherRecordMagicSize);
  return r;
}

// A layout whose every field has a value of its own, consistent for
// nVersion: the table size is that of the sizes.
PackageLayout SampleLayout(int nVersion = kLauncherRecordVersion) {
  PackageLayout layout;
  layout.nVersion = nVersion;
  layout.nArchiveSize = 17385894;
  layout.nDecompressorSize = 93976;
  memcpy(layout.szTag, "bz2", 4);
  layout.nLauncherSize = 40000;
  for (size_t i = 0; i < kSha256Size; ++i) {
    layout.abDecompressorDigest[i] = static_cast<uint8_t>(i);
    layout.abArchiveDigest[i] = static_cast<uint8_t>(0xff - i);
    for (int k = 0; k < kMaxArchiveChunks; ++k) {
      layout.abChunkDigests[k][i] = static_cast<uint8_t>(k * 7 + i);
    }
  }
  if (nVersion < 3) return layout;
  layout.nRecordAt = 38000;
  layout.nPieceSize = kPieceSize;
  // One piece of image, 17 of archive.
  layout.nTableSize = 18 * static_cast<int32_t>(kSha256Size);
  layout.nTextsSize = 300;
  for (size_t i = 0; i < kSha256Size; ++i) {
    layout.abLauncherDigest[i] = static_cast<uint8_t>(0x40 + i);
    layout.abTableDigest[i] = static_cast<uint8_t>(0x80 + i);
    layout.abTextsDigest[i] = static_cast<uint8_t>(0xc0 + i);
  }
  for (size_t i = 0; i < kLauncherSignatureSize; ++i) {
    layout.abSignature[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  return layout;
}

std::string FilledRecord(const PackageLayout& layout) {
  std::string r = EmptyRecord(layout.nVersion);
  PackageFormat::FillRecord(&r[0], layout);
  return r;
}

// Overwrites one field of a finished record, which lets a test build values that a layout would
// not give. Shifting writes the lowest byte first whatever the host's byte order: 5 becomes 05 00
// 00 00. The four bytes from at must lie inside r.
void PutInt32(std::string& r, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(PackageFormatTest, FilledRecordReadsBackLittleEndian) {
  const PackageLayout in = SampleLayout();
  const std::string r = FilledRecord(in);
  ASSERT_EQ(kLauncherRecordSize, r.size());
  EXPECT_EQ('\x03', r[kLauncherRecordMagicSize - 1]);
  // 17385894 = 0x010949a6, little-endian at offset 16.
  EXPECT_EQ(std::string("\xa6\x49\x09\x01", 4),
            r.substr(offsetof(LauncherRecord, nArchiveSize), 4));
  EXPECT_EQ(std::string("bz2\0\0\0\0\0", 8), r.substr(offsetof(LauncherRecord, szTag), 8));
  // 38000 = 0x9470; 1 MiB = 0x100000; 576 = 0x240.
  EXPECT_EQ(std::string("\x70\x94\0\0", 4), r.substr(offsetof(LauncherRecord, nRecordAt), 4));
  EXPECT_EQ(std::string("\0\0\x10\0", 4), r.substr(offsetof(LauncherRecord, nPieceSize), 4));
  EXPECT_EQ(std::string("\x40\x02\0\0", 4), r.substr(offsetof(LauncherRecord, nTableSize), 4));
  // The record digest is of every byte before it; the signature slot
  // follows it as it was given.
  uint8_t digest[kSha256Size];
  OV_sha256_data(r.data(), offsetof(LauncherRecord, abRecordDigest), digest);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), kSha256Size),
            r.substr(offsetof(LauncherRecord, abRecordDigest), kSha256Size));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.abSignature), kLauncherSignatureSize),
            r.substr(offsetof(LauncherRecord, signature)));

  PackageLayout out;
  ASSERT_EQ(PackageFormat::kFilledRecord, PackageFormat::ParseRecord(r.data(), r.size(), out));
  EXPECT_EQ(kLauncherRecordVersion, out.nVersion);
  EXPECT_EQ(in.nArchiveSize, out.nArchiveSize);
  EXPECT_EQ(in.nDecompressorSize, out.nDecompressorSize);
  EXPECT_STREQ("bz2", out.szTag);
  EXPECT_EQ(in.nLauncherSize, out.nLauncherSize);
  EXPECT_EQ(in.nRecordAt, out.nRecordAt);
  EXPECT_EQ(in.nPieceSize, out.nPieceSize);
  EXPECT_EQ(in.nTableSize, out.nTableSize);
  EXPECT_EQ(in.nTextsSize, out.nTextsSize);
  EXPECT_EQ(0, memcmp(in.abDecompressorDigest, out.abDecompressorDigest, kSha256Size));
  EXPECT_EQ(0, memcmp(in.abArchiveDigest, out.abArchiveDigest, kSha256Size));
  EXPECT_EQ(0, memcmp(in.abLauncherDigest, out.abLauncherDigest, kSha256Size));
  EXPECT_EQ(0, memcmp(in.abTableDigest, out.abTableDigest, kSha256Size));
  EXPECT_EQ(0, memcmp(in.abTextsDigest, out.abTextsDigest, kSha256Size));
  EXPECT_EQ(0, memcmp(in.abSignature, out.abSignature, kLauncherSignatureSize));
  // Filling what was read gives the same bytes: the launcher compares the
  // record in its file so.
  EXPECT_EQ(r, FilledRecord(out));

  // A tag of all eight bytes has no NUL in the record, one in the layout.
  PackageLayout wide = in;
  memcpy(wide.szTag, "12345678", 9);
  ASSERT_EQ(PackageFormat::kFilledRecord,
            PackageFormat::ParseRecord(FilledRecord(wide).data(), kLauncherRecordSize, out));
  EXPECT_STREQ("12345678", out.szTag);
}

TEST(PackageFormatTest, RecordsNeitherEmptyNorFilledAreDamaged) {
  const std::string filled = FilledRecord(SampleLayout());
  std::string notFilled = filled;
  PutInt32(notFilled, offsetof(LauncherRecord, nFilled), 2);
  std::string halfEmpty = EmptyRecord();
  PutInt32(halfEmpty, offsetof(LauncherRecord, nArchiveSize), 5);
  std::string badMarker = filled;
  badMarker[3] = 'Y';
  std::string otherVersion = filled;
  otherVersion[kLauncherRecordMagicSize - 1] = 4;
  // Sealed with their own digest: the values themselves are refused.
  struct Change {
    const char* name;
    void (*change)(PackageLayout&);
  };
  static const Change kChanges[] = {
      {"negative size", [](PackageLayout& l) { l.nDecompressorSize = -1; }},
      {"sizes past 2^31 - 1", [](PackageLayout& l) { l.nArchiveSize = 0x7fffffff; }},
      {"piece size 0", [](PackageLayout& l) { l.nPieceSize = 0; }},
      {"piece size past 1 MiB", [](PackageLayout& l) { l.nPieceSize = kPieceSize + 1; }},
      {"table one entry short", [](PackageLayout& l) { l.nTableSize -= 32; }},
      {"table one byte long", [](PackageLayout& l) { l.nTableSize += 1; }},
      {"negative texts", [](PackageLayout& l) { l.nTextsSize = -1; }},
      {"texts too large",
       [](PackageLayout& l) { l.nTextsSize = static_cast<int32_t>(kMaxProductTextsSize + 1); }},
      {"record past the launcher",
       [](PackageLayout& l) {
         l.nRecordAt = l.nLauncherSize - static_cast<int32_t>(kLauncherRecordSize) + 1;
       }},
      {"negative record offset", [](PackageLayout& l) { l.nRecordAt = -1; }},
  };
  std::vector<std::pair<std::string, std::string>> sealed;
  for (const Change& c : kChanges) {
    PackageLayout layout = SampleLayout();
    c.change(layout);
    sealed.emplace_back(c.name, FilledRecord(layout));
  }
  static const struct {
    const char* name;
    const std::string* record;
    size_t size;
    int state;
  } kCases[] = {
      {"template", nullptr, 0, PackageFormat::kEmptyRecord},
      {"filled", &filled, kLauncherRecordSize, PackageFormat::kFilledRecord},
      {"filled flag not 1", &notFilled, kLauncherRecordSize, PackageFormat::kDamagedRecord},
      {"empty flag with a size", &halfEmpty, kLauncherRecordSize, PackageFormat::kDamagedRecord},
      {"other marker", &badMarker, kLauncherRecordSize, PackageFormat::kDamagedRecord},
      {"unknown version", &otherVersion, kLauncherRecordSize, PackageFormat::kDamagedRecord},
      {"cut short", &filled, kLauncherRecordSize - 1, PackageFormat::kDamagedRecord},
  };
  const std::string empty = EmptyRecord();
  for (const auto& c : kCases) {
    const std::string& r = c.record != nullptr ? *c.record : empty;
    PackageLayout layout;
    EXPECT_EQ(c.state,
              PackageFormat::ParseRecord(r.data(), c.record != nullptr ? c.size : r.size(), layout))
        << c.name;
  }
  for (const auto& c : sealed) {
    PackageLayout layout;
    EXPECT_EQ(PackageFormat::kDamagedRecord,
              PackageFormat::ParseRecord(c.second.data(), c.second.size(), layout))
        << c.first;
  }
}

// The record's own digest covers every field the launcher acts on: one
// changed byte anywhere before the signature slot makes the record
// damaged, in both versions that have the digest. The slot is outside it,
// so that a signature can be filled in place.
TEST(PackageFormatTest, EveryChangedByteOfAFilledRecordIsDamage) {
  static const struct {
    int version;
    const char* name;
    size_t at;
  } kCases[] = {
      {3, "archive size", offsetof(LauncherRecord, nArchiveSize)},
      {3, "decompressor size", offsetof(LauncherRecord, nDecompressorSize) + 1},
      {3, "tag", offsetof(LauncherRecord, szTag)},
      {3, "tag padding", offsetof(LauncherRecord, szTag) + 7},
      {3, "launcher size", offsetof(LauncherRecord, nLauncherSize)},
      {3, "decompressor digest", offsetof(LauncherRecord, abDecompressorDigest) + 31},
      {3, "archive digest", offsetof(LauncherRecord, abArchiveDigest)},
      {3, "record offset", offsetof(LauncherRecord, nRecordAt)},
      {3, "piece size", offsetof(LauncherRecord, nPieceSize)},
      {3, "table size", offsetof(LauncherRecord, nTableSize) + 3},
      {3, "texts size", offsetof(LauncherRecord, nTextsSize)},
      {3, "launcher digest", offsetof(LauncherRecord, abLauncherDigest) + 9},
      {3, "table digest", offsetof(LauncherRecord, abTableDigest)},
      {3, "texts digest", offsetof(LauncherRecord, abTextsDigest) + 31},
      {3, "record digest", offsetof(LauncherRecord, abRecordDigest) + 5},
      {2, "archive size", offsetof(LauncherRecordV2, nArchiveSize)},
      {2, "launcher size", offsetof(LauncherRecordV2, nLauncherSize)},
      {2, "chunk count", offsetof(LauncherRecordV2, nChunks)},
      {2, "first chunk digest", offsetof(LauncherRecordV2, abChunkDigests)},
      {2, "last chunk digest", offsetof(LauncherRecordV2, abChunkDigests) + 21 * kSha256Size - 1},
      {2, "table past the chunks", offsetof(LauncherRecordV2, abChunkDigests) + 21 * kSha256Size},
      {2, "record digest", offsetof(LauncherRecordV2, abRecordDigest) + 5},
  };
  for (const auto& c : kCases) {
    std::string r = FilledRecord(SampleLayout(c.version));
    r[c.at] = static_cast<char>(r[c.at] ^ 0x20);
    PackageLayout layout;
    EXPECT_EQ(PackageFormat::kDamagedRecord, PackageFormat::ParseRecord(r.data(), r.size(), layout))
        << c.version << " " << c.name;
  }
  for (size_t at : {offsetof(LauncherRecord, signature),
                    offsetof(LauncherRecord, signature) + kLauncherSignatureSize - 1}) {
    std::string r = FilledRecord(SampleLayout());
    r[at] = static_cast<char>(r[at] ^ 0x20);
    PackageLayout layout;
    EXPECT_EQ(PackageFormat::kFilledRecord, PackageFormat::ParseRecord(r.data(), r.size(), layout))
        << at;
    EXPECT_EQ(r[at],
              static_cast<char>(layout.abSignature[at - offsetof(LauncherRecord, signature)]));
  }
}

// Packages made before the piece table carry a record of version 2: the
// digest of each chunk, a record digest, no table, texts or slot.
TEST(PackageFormatTest, RecordOfVersion2IsStillRead) {
  const PackageLayout in = SampleLayout(2);
  const std::string r = FilledRecord(in);
  ASSERT_EQ(kLauncherRecordV2Size, r.size());
  EXPECT_EQ('\x02', r[kLauncherRecordMagicSize - 1]);
  EXPECT_EQ(0, PackageFormat::FindRecord(r.data(), r.size()));
  PackageLayout out;
  ASSERT_EQ(PackageFormat::kFilledRecord, PackageFormat::ParseRecord(r.data(), r.size(), out));
  EXPECT_EQ(2, out.nVersion);
  EXPECT_EQ(in.nArchiveSize, out.nArchiveSize);
  EXPECT_EQ(in.nLauncherSize, out.nLauncherSize);
  EXPECT_EQ(0, out.nTableSize);
  EXPECT_EQ(0, out.nTextsSize);
  // 21 chunks of 869,294 bytes and one of 14; the rest of the table zeros.
  EXPECT_EQ(std::string("\x15\0\0\0", 4), r.substr(offsetof(LauncherRecordV2, nChunks), 4));
  EXPECT_EQ(0, memcmp(in.abChunkDigests, out.abChunkDigests, 21 * kSha256Size));
  const std::string rest(static_cast<size_t>(kMaxArchiveChunks - 21) * kSha256Size, '\0');
  EXPECT_EQ(rest,
            r.substr(offsetof(LauncherRecordV2, abChunkDigests) + 21 * kSha256Size, rest.size()));
  EXPECT_EQ(PackageFormat::kDamagedRecord,
            PackageFormat::ParseRecord(r.data(), kLauncherRecordV2Size - 1, out));
}

// Packages made before the chunk digests carry a record of version 1:
// 104 bytes, marker version 1, no table and no record digest.
TEST(PackageFormatTest, RecordOfVersion1IsStillRead) {
  PackageLayout in = SampleLayout();
  in.nVersion = 1;
  std::string r(kLauncherRecordV1Size, '\0');
  PackageFormat::FillRecord(&r[0], in);
  EXPECT_EQ('\x01', r[kLauncherRecordMagicSize - 1]);
  EXPECT_EQ(kLauncherRecordV1Size, PackageFormat::RecordSize(1));
  EXPECT_EQ(0, PackageFormat::FindRecord(r.data(), r.size()));
  PackageLayout out;
  ASSERT_EQ(PackageFormat::kFilledRecord, PackageFormat::ParseRecord(r.data(), r.size(), out));
  EXPECT_EQ(1, out.nVersion);
  EXPECT_EQ(in.nArchiveSize, out.nArchiveSize);
  EXPECT_EQ(in.nLauncherSize, out.nLauncherSize);
  EXPECT_STREQ("bz2", out.szTag);
  EXPECT_EQ(0, memcmp(in.abArchiveDigest, out.abArchiveDigest, kSha256Size));
  const PackageLayout none;
  EXPECT_EQ(0, memcmp(none.abChunkDigests, out.abChunkDigests, sizeof none.abChunkDigests));
  EXPECT_EQ(PackageFormat::kDamagedRecord,
            PackageFormat::ParseRecord(r.data(), kLauncherRecordV1Size - 1, out));

  // A template of version 1 is empty, and says its version.
  std::string empty(kLauncherRecordV1Size, '\0');
  memcpy(&empty[0], LauncherRecordMagic(1), kLauncherRecordMagicSize);
  ASSERT_EQ(PackageFormat::kEmptyRecord,
            PackageFormat::ParseRecord(empty.data(), empty.size(), out));
  EXPECT_EQ(1, out.nVersion);
}

TEST(PackageFormatTest, ChunkPlanNeverExceedsTheRecordsTable) {
  int nMost = 0;
  for (int n = 0; n <= 200000; ++n) {
    int nChunkSize = 0, nChunks = 0, nLast = 0;
    PackageFormat::PlanChunks(n, n, nChunkSize, nChunks, nLast);
    ASSERT_LE(nChunks, kMaxArchiveChunks) << n;
    if (nChunks > nMost) nMost = nChunks;
  }
  EXPECT_EQ(kMaxArchiveChunks, nMost) << "39 bytes go in 39 chunks";
  int nChunkSize = 0, nChunks = 0, nLast = 0;
  PackageFormat::PlanChunks(0x7fffffff, 0x7fffffff, nChunkSize, nChunks, nLast);
  EXPECT_EQ(107374182, nChunkSize);
  EXPECT_EQ(21, nChunks);
  EXPECT_EQ(7, nLast);
}

// The digests of an archive given in pieces of any size are those of its
// chunks and of the whole.
TEST(PackageFormatTest, ArchiveDigestHashesEachChunk) {
  std::string archive(1019, '\0');
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 31 + 7);
  for (size_t nPiece : {1, 7, 50, 51, 1019, 4096}) {
    ArchiveDigest digest(static_cast<int>(archive.size()));
    for (size_t at = 0; at < archive.size(); at += nPiece) {
      digest.Append(archive.data() + at, std::min(nPiece, archive.size() - at));
    }
    PackageLayout layout;
    ASSERT_EQ(0, digest.Finish(layout)) << nPiece;
    uint8_t expected[kSha256Size];
    OV_sha256_data(archive.data(), archive.size(), expected);
    EXPECT_EQ(0, memcmp(expected, layout.abArchiveDigest, kSha256Size)) << nPiece;
    // 20 chunks of 50 bytes, then one of 19.
    for (int k = 0; k < 21; ++k) {
      OV_sha256_data(archive.data() + 50 * k, k < 20 ? 50 : 19, expected);
      EXPECT_EQ(0, memcmp(expected, layout.abChunkDigests[k], kSha256Size)) << nPiece << " " << k;
    }
    const uint8_t zeros[kSha256Size] = {};
    EXPECT_EQ(0, memcmp(zeros, layout.abChunkDigests[21], kSha256Size));
  }
  ArchiveDigest shorter(10);
  shorter.Append("123456789", 9);
  PackageLayout layout;
  EXPECT_EQ(-1, shorter.Finish(layout));
  ArchiveDigest longer(3);
  longer.Append("1234", 4);
  EXPECT_EQ(-1, longer.Finish(layout));
}

// The digests of a piece given in blocks of any size are those of its
// pieces of nPieceSize, in order, and of the whole.
TEST(PackageFormatTest, PieceDigestHashesEachPiece) {
  std::string data(2500, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  for (size_t nSize : {0, 1, 999, 1000, 1001, 2500}) {
    for (size_t nBlock : {1, 7, 1000, 4096}) {
      SCOPED_TRACE(std::to_string(nSize) + " in blocks of " + std::to_string(nBlock));
      PieceDigest digest(static_cast<long long>(nSize), 1000);
      for (size_t at = 0; at < nSize; at += nBlock) {
        digest.Append(data.data() + at, std::min(nBlock, nSize - at));
      }
      uint8_t whole[kSha256Size];
      std::string table = "head";
      ASSERT_EQ(0, digest.Finish(whole, table));
      uint8_t expected[kSha256Size];
      OV_sha256_data(data.data(), nSize, expected);
      EXPECT_EQ(0, memcmp(expected, whole, kSha256Size));
      const int nPieces = PackageFormat::PieceCount(static_cast<long long>(nSize), 1000);
      ASSERT_EQ(4 + static_cast<size_t>(nPieces) * kSha256Size, table.size());
      for (int k = 0; k < nPieces; ++k) {
        const size_t at = static_cast<size_t>(k) * 1000;
        OV_sha256_data(data.data() + at, std::min<size_t>(1000, nSize - at), expected);
        EXPECT_EQ(0, memcmp(expected, table.data() + 4 + k * kSha256Size, kSha256Size)) << k;
      }
    }
  }
  PieceDigest shorter(10, 4);
  shorter.Append("123456789", 9);
  uint8_t whole[kSha256Size];
  std::string table;
  EXPECT_EQ(-1, shorter.Finish(whole, table));
  EXPECT_EQ("", table);
}

TEST(PackageFormatTest, PiecesAndTheTableFollowTheSizes) {
  static const struct {
    long long size;
    int pieces;
  } kCases[] = {{0, 0}, {1, 1}, {kPieceSize, 1}, {kPieceSize + 1, 2}, {0x7fffffff, 2048}};
  for (const auto& c : kCases) {
    EXPECT_EQ(c.pieces, PackageFormat::PieceCount(c.size, kPieceSize)) << c.size;
  }
  EXPECT_EQ((1 + 17) * 32, PackageFormat::TableSize(93976, 17385894, kPieceSize));
  EXPECT_EQ(0, PackageFormat::TableSize(0, 0, kPieceSize));
  PackageLayout layout = SampleLayout();
  EXPECT_EQ(0, PackageFormat::TableEntry(layout, false, 0));
  EXPECT_EQ(1, PackageFormat::TableEntry(layout, true, 0));
  EXPECT_EQ(17, PackageFormat::TableEntry(layout, true, 16));
  layout.nDecompressorSize = 0;
  EXPECT_EQ(0, PackageFormat::TableEntry(layout, true, 0));
}

// Blanking the record in blocks that hold all of it, part of it or none of
// it gives the bytes of the whole blanked at once.
TEST(PackageFormatTest, BlankRecordZeroesTheRecordInAnyBlock) {
  std::string launcher(5000, 'x');
  const long long nRecordAt = 1500;
  std::string expected = launcher;
  memset(&expected[static_cast<size_t>(nRecordAt)], 0, kLauncherRecordSize);
  for (size_t nBlock : {1, 100, 1016, 1500, 1501, 3000, 5000}) {
    std::string blanked;
    for (size_t at = 0; at < launcher.size(); at += nBlock) {
      std::string block = launcher.substr(at, nBlock);
      PackageFormat::BlankRecord(&block[0], block.size(), static_cast<long long>(at), nRecordAt);
      blanked += block;
    }
    EXPECT_EQ(expected, blanked) << nBlock;
  }
}

// The head of a package: the template's record filled and consistent with
// the texts, the table and the image it is made with.
TEST(PackageFormatTest, PackageHeadFillsTheRecordForItsPieces) {
  std::string launcher(4096, 'L');
  const size_t nRecordAt = 1000;
  memcpy(&launcher[nRecordAt], EmptyRecord().data(), kLauncherRecordSize);
  const std::string image(kPieceSize + 10, 'I');
  const std::string archive(300, 'A');
  const std::string texts = ProductTexts::Make("KVD", "1", "help\n");
  PackageLayout layout;
  layout.nArchiveSize = static_cast<int32_t>(archive.size());
  memcpy(layout.szTag, "tgz", 4);
  PieceDigest digest(layout.nArchiveSize, layout.nPieceSize);
  digest.Append(archive.data(), archive.size());
  std::string archiveTable;
  ASSERT_EQ(0, digest.Finish(layout.abArchiveDigest, archiveTable));
  std::string filled = launcher;
  const std::string head = PackageHead::Make(filled, nRecordAt, texts, image, archiveTable, layout);
  ASSERT_EQ(launcher.size() + texts.size() + 3 * kSha256Size, head.size());
  EXPECT_EQ(filled, head.substr(0, launcher.size()));
  EXPECT_EQ(texts, head.substr(launcher.size(), texts.size()));

  PackageLayout out;
  ASSERT_EQ(PackageFormat::kFilledRecord,
            PackageFormat::ParseRecord(&filled[nRecordAt], kLauncherRecordSize, out));
  EXPECT_EQ(static_cast<int32_t>(nRecordAt), out.nRecordAt);
  EXPECT_EQ(static_cast<int32_t>(launcher.size()), out.nLauncherSize);
  EXPECT_EQ(static_cast<int32_t>(texts.size()), out.nTextsSize);
  EXPECT_EQ(3 * static_cast<int32_t>(kSha256Size), out.nTableSize);
  const std::string table = head.substr(launcher.size() + texts.size());
  uint8_t expected[kSha256Size];
  OV_sha256_data(table.data(), table.size(), expected);
  EXPECT_EQ(0, memcmp(expected, out.abTableDigest, kSha256Size));
  OV_sha256_data(texts.data(), texts.size(), expected);
  EXPECT_EQ(0, memcmp(expected, out.abTextsDigest, kSha256Size));
  OV_sha256_data(image.data(), kPieceSize, expected);
  EXPECT_EQ(0, memcmp(expected, table.data(), kSha256Size));
  EXPECT_EQ(archiveTable, table.substr(2 * kSha256Size));
  // The launcher's digest is the same for the template and the package.
  std::string blanked = launcher;
  memset(&blanked[nRecordAt], 0, kLauncherRecordSize);
  OV_sha256_data(blanked.data(), blanked.size(), expected);
  EXPECT_EQ(0, memcmp(expected, out.abLauncherDigest, kSha256Size));

  // A record that does not fit, or a table of another archive, makes none.
  std::string small = launcher.substr(0, nRecordAt + kLauncherRecordSize - 1);
  EXPECT_EQ("", PackageHead::Make(small, nRecordAt, texts, image, archiveTable, layout));
  std::string again = launcher;
  EXPECT_EQ("", PackageHead::Make(again, nRecordAt, texts, image, archiveTable + "x", layout));
}

TEST(PackageFormatTest, FindRecordFindsTheFirstMarker) {
  const std::string marker(LauncherRecordMagic(), kLauncherRecordMagicSize);
  static const struct {
    std::string data;
    // The offset expected, or -1 when there is no whole marker. In the fifth row 3 + 10 + 3 bytes
    // come first, so the answer is 16: the partial marker at 3 must not count, nor hide the whole
    // one, and the second whole one is ignored.
    long long at;
  } kCases[] = {
      {"", -1},
      {marker.substr(0, 15), -1},
      {marker, 0},
      {"\x7f" + marker, 1},
      {"abc" + marker.substr(0, 10) + "xyz" + marker + marker, 16},
      {std::string(1000, 'O') + marker.substr(1), -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.at, PackageFormat::FindRecord(c.data.data(), c.data.size())) << c.data.size();
  }
}

// What every row of the tag table must hold, and the texts that are no tag.
TEST(PackageFormatTest, TagTable) {
  // Both lists are rebuilt in table order, so rows "a" and "b" must give "a, b" and "a|b" from the
  // functions checked after the loop.
  std::string names, choices;
  // A row with a null tag ends the table.
  for (const PackageTag* p = PackageFormat::Tags(); p->szTag != nullptr; ++p) {
    SCOPED_TRACE(p->szTag);
    names += (names.empty() ? "" : ", ") + std::string(p->szTag);
    choices += (choices.empty() ? "" : "|") + std::string(p->szTag);
    // Compares addresses, so the lookup must return this very row; two rows with the same tag
    // could not both pass.
    EXPECT_EQ(p, PackageFormat::FindTag(p->szTag));
    EXPECT_GT(strlen(p->szTag), 0u);
    // A tag may fill the record's field completely, since no NUL is needed there.
    EXPECT_LE(strlen(p->szTag), sizeof(LauncherRecord::szTag));
    ASSERT_NE(nullptr, p->szStepName);
    ASSERT_NE(nullptr, p->szImageArgs);
    // The launcher unpacks with the system's program or with the package's
    // image, never both; ovpack embeds an image by default exactly then.
    EXPECT_EQ(p->szDefaultImage != nullptr, p->szSystemUnpack == nullptr);
    // A row with only one of the two tools must not be marked as a pipe.
    EXPECT_EQ(p->bPipe != 0, p->pPackTool != nullptr && p->pReadTool != nullptr);
    EXPECT_EQ(p->bPipe != 0, p->szPackedBy != nullptr);
    EXPECT_TRUE(p->szJobsOption == nullptr || p->pPackTool != nullptr);
  }
  EXPECT_EQ(names, PackageFormat::TagNames());
  EXPECT_EQ(choices, PackageFormat::TagChoices());

  // The lookup is exact: another case, a trailing blank or a trailing newline makes a text
  // unknown.
  static const char* const kUnknown[] = {"BZ2", "tar", "", "bz2 ", "tgz\n"};
  for (const char* sz : kUnknown) EXPECT_EQ(nullptr, PackageFormat::FindTag(sz)) << sz;
  EXPECT_EQ(nullptr, PackageFormat::FindTag(nullptr));
}

}  // namespace
