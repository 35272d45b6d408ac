// The launcher record's codec and the tag table, on records made in memory.
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"

namespace {

// A template's record: the marker, then zeros.
std::string EmptyRecord() {
  std::string r(kLauncherRecordSize, '\0');
  memcpy(&r[0], LauncherRecordMagic(), kLauncherRecordMagicSize);
  return r;
}

// The two digests differ at every index, the first rising from 0x00 and the second falling from
// 0xff, so a codec that swapped them would fail the comparison. The four bytes of the archive size
// differ too, which exposes a wrong byte order.
PackageLayout SampleLayout() {
  PackageLayout layout;
  layout.nArchiveSize = 17385894;
  layout.nDecompressorSize = 93976;
  // Four bytes: the three letters and the terminating NUL.
  memcpy(layout.szTag, "bz2", 4);
  layout.nLauncherSize = 40000;
  for (size_t i = 0; i < kSha256Size; ++i) {
    layout.abDecompressorDigest[i] = static_cast<uint8_t>(i);
    layout.abArchiveDigest[i] = static_cast<uint8_t>(0xff - i);
  }
  return layout;
}

// The marker is in place before FillRecord runs, as it is in a template, so the tests fill a
// record the way a package would.
std::string FilledRecord(const PackageLayout& layout) {
  std::string r = EmptyRecord();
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
  // 17385894 = 0x010949a6, little-endian at offset 16.
  EXPECT_EQ(std::string("\xa6\x49\x09\x01", 4),
            r.substr(offsetof(LauncherRecord, nArchiveSize), 4));
  // The explicit length keeps the NULs in the expected string, so the padding after the tag is
  // compared as well.
  EXPECT_EQ(std::string("bz2\0\0\0\0\0", 8), r.substr(offsetof(LauncherRecord, szTag), 8));
  PackageLayout out;
  ASSERT_EQ(PackageFormat::kFilledRecord, PackageFormat::ParseRecord(r.data(), r.size(), out));
  EXPECT_EQ(in.nArchiveSize, out.nArchiveSize);
  EXPECT_EQ(in.nDecompressorSize, out.nDecompressorSize);
  EXPECT_STREQ("bz2", out.szTag);
  EXPECT_EQ(in.nLauncherSize, out.nLauncherSize);
  EXPECT_EQ(0, memcmp(in.abDecompressorDigest, out.abDecompressorDigest, kSha256Size));
  EXPECT_EQ(0, memcmp(in.abArchiveDigest, out.abArchiveDigest, kSha256Size));

  // A tag of all eight bytes has no NUL in the record, one in the layout.
  PackageLayout wide = in;
  // Nine bytes, the eight digits and their NUL: the layout's field must be one longer than the
  // record's.
  memcpy(wide.szTag, "12345678", 9);
  // The temporary record lives until the end of this full expression, long enough for the parse.
  // The layout still holds "bz2" from the parse above, so the check below also shows that the tag
  // is replaced.
  ASSERT_EQ(PackageFormat::kFilledRecord,
            PackageFormat::ParseRecord(FilledRecord(wide).data(), kLauncherRecordSize, out));
  EXPECT_STREQ("12345678", out.szTag);
}

// Each damaged record is a good one with a single change, so a wrong state points at one rule of
// the parser.
TEST(PackageFormatTest, RecordsNeitherEmptyNorFilledAreDamaged) {
  const std::string filled = FilledRecord(SampleLayout());
  std::string notFilled = filled;
  PutInt32(notFilled, offsetof(LauncherRecord, nFilled), 2);
  std::string halfEmpty = EmptyRecord();
  // The filled flag stays zero here, so the size alone makes the record differ from an empty one.
  PutInt32(halfEmpty, offsetof(LauncherRecord, nArchiveSize), 5);
  std::string negative = filled;
  // Read as a signed 32-bit number this is -1.
  PutInt32(negative, offsetof(LauncherRecord, nDecompressorSize), 0xffffffffu);
  std::string tooLarge = filled;
  // This size still fits a signed 32-bit number by itself; only with the decompressor's 93976
  // bytes does the sum, 2147577623, pass the limit.
  PutInt32(tooLarge, offsetof(LauncherRecord, nArchiveSize), 0x7fffffffu);
  std::string badMarker = filled;
  badMarker[3] = 'Y';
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
      {"negative size", &negative, kLauncherRecordSize, PackageFormat::kDamagedRecord},
      {"sizes past 2^31 - 1", &tooLarge, kLauncherRecordSize, PackageFormat::kDamagedRecord},
      {"other marker", &badMarker, kLauncherRecordSize, PackageFormat::kDamagedRecord},
      {"cut short", &filled, kLauncherRecordSize - 1, PackageFormat::kDamagedRecord},
  };
  const std::string empty = EmptyRecord();
  for (const auto& c : kCases) {
    // A null record stands for the template, whose size column is then ignored in favour of the
    // string's own length. The row that is cut short passes the whole buffer with a length one
    // less, so only the length can tell the parser.
    const std::string& r = c.record != nullptr ? *c.record : empty;
    PackageLayout layout;
    EXPECT_EQ(c.state,
              PackageFormat::ParseRecord(r.data(), c.record != nullptr ? c.size : r.size(), layout))
        << c.name;
  }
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
