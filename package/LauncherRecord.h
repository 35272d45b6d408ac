// LauncherRecord: the build constants of one installer package, kept in the
// launcher's own data.
//
// A launcher template is built once with the record empty (nFilled 0). The
// package builder (ovpack) finds the record in the template file by its
// marker and writes the archive size, the decompressor size, the archive type
// tag and the filled flag straight into the file's bytes, so that a package
// is made without a compiler, for either processor. The launcher reads the
// record through a volatile access, so that the values in the file are the
// ones it sees, and runs only from a filled record: an empty one is a
// template, any other is damaged.
//
// The layout is the same for 32-bit and 64-bit x86 (fixed-size fields,
// little-endian, no padding): 16 bytes marker, two signed 32-bit sizes, 8
// bytes of NUL-padded tag text, the signed 32-bit launcher size and filled
// flag, then the SHA-256 digests of the decompressor image and of the payload
// archive, by which the launcher and "ovpack verify" tell a damaged package.
// The launcher never needs its own length; ovpack records it so that it can
// tell a whole package from a cut one. PackageFormat reads and writes the
// record; nothing else spells its bytes.
#ifndef PACKAGE_LAUNCHERRECORD_H_
#define PACKAGE_LAUNCHERRECORD_H_

#include <cstddef>
#include <cstdint>

struct LauncherRecord {
  char szMagic[16];                  // LauncherRecordMagic(), found by ovpack
  int32_t nArchiveSize;              // length of the payload archive in bytes
  int32_t nDecompressorSize;         // length of the decompressor image; 0 for none
  char szTag[8];                     // "bz2", "tgz", "tz" or "zip", NUL-padded
  int32_t nLauncherSize;             // length of the launcher part; read by ovpack only
  int32_t nFilled;                   // kRecordFilled once filled in; 0 in a template
  uint8_t abDecompressorDigest[32];  // SHA-256 of the decompressor image
  uint8_t abArchiveDigest[32];       // SHA-256 of the payload archive
};

// The marker; it occurs once in a launcher template and nowhere else in it.
// The brace list initialises the launcher's record; readers of the record,
// the launcher itself among them, get the marker from LauncherRecordMagic(),
// which keeps it only masked in the program's data and unmasks it at run
// time: a second plain copy in the launcher (or in its debugging
// information) would be a second record marker.
#define ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(F)                                                   \
  {                                                                                            \
    F('\x7f'), F('O'), F('V'), F('X'), F('-'), F('L'), F('A'), F('U'), F('N'), F('C'), F('H'), \
        F('-'), F('R'), F('E'), F('C'), F('\x01')                                              \
  }
#define ORVEX_LAUNCHER_RECORD_MAGIC_PLAIN(c) c
#define ORVEX_LAUNCHER_RECORD_MAGIC_MASKED(c) static_cast<char>((c) ^ 0x5a)
#define ORVEX_LAUNCHER_RECORD_MAGIC \
  ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(ORVEX_LAUNCHER_RECORD_MAGIC_PLAIN)
constexpr size_t kLauncherRecordMagicSize = 16;
inline const char* LauncherRecordMagic() {
  // Volatile, so that the compiler cannot unmask it while building.
  static const volatile char kMasked[kLauncherRecordMagicSize] =
      ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(ORVEX_LAUNCHER_RECORD_MAGIC_MASKED);
  static char szMagic[kLauncherRecordMagicSize];
  if (szMagic[0] == 0) {
    for (size_t i = 0; i < kLauncherRecordMagicSize; ++i) {
      szMagic[i] = static_cast<char>(kMasked[i] ^ 0x5a);
    }
  }
  return szMagic;
}
constexpr int32_t kRecordFilled = 1;
constexpr size_t kLauncherRecordSize = 104;

static_assert(sizeof(LauncherRecord) == kLauncherRecordSize, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nArchiveSize) == 16, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nDecompressorSize) == 20, "record layout must not vary");
static_assert(offsetof(LauncherRecord, szTag) == 24, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nLauncherSize) == 32, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nFilled) == 36, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abDecompressorDigest) == 40, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abArchiveDigest) == 72, "record layout must not vary");

#endif  // PACKAGE_LAUNCHERRECORD_H_
