// LauncherRecord: the build constants of one installer package, kept in the
// launcher's own data.
//
// A launcher template is built once with the record empty (nFilled 0). The
// package builder (ovpack) finds the record in the template file by its
// marker and writes the archive size, the decompressor size, the archive type
// tag, the digests and the filled flag straight into the file's bytes, so
// that a package is made without a compiler, for either processor. The
// launcher reads the record through a volatile access, so that the values in
// the file are the ones it sees, and runs only from a filled record whose
// own digest matches: an empty one is a template, any other is damaged.
//
// The layout is the same for 32-bit and 64-bit x86 (fixed-size fields,
// little-endian, no padding): 16 bytes marker, two signed 32-bit sizes, 8
// bytes of NUL-padded tag text, the signed 32-bit launcher size and filled
// flag, the SHA-256 digests of the decompressor image and of the whole
// payload archive, the number of archive chunks and the SHA-256 digest of
// each (the chunks the launcher feeds, PackageFormat::PlanChunks), and last
// the SHA-256 digest of every byte of the record before it, so that no field
// the launcher acts on can change unnoticed. The launcher checks the image
// and each chunk before it writes any of their bytes; the whole archive's
// digest is for "ovpack info" and "verify". The launcher never needs its own
// length to find the pieces; it tells a package that was cut short by it.
//
// The last byte of the marker is the record's version. Version 1
// (LauncherRecordV1) is the record of packages made before the chunk
// digests and the record digest: its first 104 bytes are those of today's
// record, and ovpack still reads such packages. PackageFormat reads and
// writes the record; nothing else spells its bytes.
#ifndef PACKAGE_LAUNCHERRECORD_H_
#define PACKAGE_LAUNCHERRECORD_H_

#include <cstddef>
#include <cstdint>

// The most chunks an archive is fed in: archives of 1 to 39 bytes go in
// chunks of 1 byte; from 40 bytes on the chunk size is at least 2 and the
// count at most 20 + 10.
constexpr int kMaxArchiveChunks = 39;

struct LauncherRecord {
  char szMagic[16];                  // LauncherRecordMagic(2), found by ovpack
  int32_t nArchiveSize;              // length of the payload archive in bytes
  int32_t nDecompressorSize;         // length of the decompressor image; 0 for none
  char szTag[8];                     // "bz2", "tgz", "tz" or "zip", NUL-padded
  int32_t nLauncherSize;             // length of the launcher part of the file
  int32_t nFilled;                   // kRecordFilled once filled in; 0 in a template
  uint8_t abDecompressorDigest[32];  // SHA-256 of the decompressor image
  uint8_t abArchiveDigest[32];       // SHA-256 of the whole payload archive
  int32_t nChunks;                   // chunks of the archive; the digests below that count
  uint8_t abChunkDigests[kMaxArchiveChunks][32];  // SHA-256 of each chunk, zeros past nChunks
  uint8_t abRecordDigest[32];                     // SHA-256 of the record's bytes before this field
};

// The record of version 1: the fields up to abArchiveDigest alike.
struct LauncherRecordV1 {
  char szMagic[16];  // LauncherRecordMagic(1)
  int32_t nArchiveSize;
  int32_t nDecompressorSize;
  char szTag[8];
  int32_t nLauncherSize;
  int32_t nFilled;
  uint8_t abDecompressorDigest[32];
  uint8_t abArchiveDigest[32];
};

// The marker; it occurs once in a launcher template and nowhere else in it.
// The brace list initialises the launcher's record; readers of the record,
// the launcher itself among them, get the marker from LauncherRecordMagic(),
// which keeps it only masked in the program's data and unmasks it at run
// time: a second plain copy in the launcher (or in its debugging
// information) would be a second record marker. Its last byte is the
// version.
#define ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(F)                                                   \
  {                                                                                            \
    F('\x7f'), F('O'), F('V'), F('X'), F('-'), F('L'), F('A'), F('U'), F('N'), F('C'), F('H'), \
        F('-'), F('R'), F('E'), F('C'), F('\x02')                                              \
  }
#define ORVEX_LAUNCHER_RECORD_MAGIC_PLAIN(c) c
#define ORVEX_LAUNCHER_RECORD_MAGIC_MASKED(c) static_cast<char>((c) ^ 0x5a)
#define ORVEX_LAUNCHER_RECORD_MAGIC \
  ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(ORVEX_LAUNCHER_RECORD_MAGIC_PLAIN)
constexpr size_t kLauncherRecordMagicSize = 16;
constexpr int kLauncherRecordVersion = 2;  // the version ovpack writes and the launcher runs

// The marker of a record of nVersion (1 or 2; any other gives today's).
inline const char* LauncherRecordMagic(int nVersion = kLauncherRecordVersion) {
  // Volatile, so that the compiler cannot unmask it while building.
  static const volatile char kMasked[kLauncherRecordMagicSize] =
      ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(ORVEX_LAUNCHER_RECORD_MAGIC_MASKED);
  static char aszMagic[2][kLauncherRecordMagicSize];
  char* szMagic = aszMagic[nVersion == 1 ? 0 : 1];
  if (szMagic[0] == 0) {
    for (size_t i = 0; i + 1 < kLauncherRecordMagicSize; ++i) {
      szMagic[i] = static_cast<char>(kMasked[i] ^ 0x5a);
    }
    szMagic[kLauncherRecordMagicSize - 1] = static_cast<char>(nVersion == 1 ? 1 : 2);
  }
  return szMagic;
}
constexpr int32_t kRecordFilled = 1;
constexpr size_t kLauncherRecordSize = 1388;
constexpr size_t kLauncherRecordV1Size = 104;

static_assert(sizeof(LauncherRecord) == kLauncherRecordSize, "record layout must not vary");
static_assert(sizeof(LauncherRecordV1) == kLauncherRecordV1Size, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nArchiveSize) == 16, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nDecompressorSize) == 20, "record layout must not vary");
static_assert(offsetof(LauncherRecord, szTag) == 24, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nLauncherSize) == 32, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nFilled) == 36, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abDecompressorDigest) == 40, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abArchiveDigest) == 72, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nChunks) == 104, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abChunkDigests) == 108, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abRecordDigest) == 1356, "record layout must not vary");
static_assert(offsetof(LauncherRecordV1, abArchiveDigest) == 72, "record layout must not vary");

#endif  // PACKAGE_LAUNCHERRECORD_H_
