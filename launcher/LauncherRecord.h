// LauncherRecord: the build constants of one installer package, kept in the
// launcher's own data.
//
// A launcher template is built once with the record empty (nFilled 0). The
// package builder (ovpack) finds the record in the template file by its
// marker and writes the archive size, the decompressor size, the archive type
// tag and the filled flag straight into the file's bytes, so that a package
// is made without a compiler, for either processor. The launcher reads the
// record through a volatile access, so that the values in the file are the
// ones it sees, and refuses to run while nFilled is not kRecordFilled.
//
// The layout is the same for 32-bit and 64-bit x86 (fixed-size fields,
// little-endian, no padding): 16 bytes marker, two signed 32-bit sizes, 8
// bytes of NUL-padded tag text, the signed 32-bit launcher size and filled
// flag. The launcher never needs its own length; ovpack records it so that
// it can tell a whole package from a cut one.
#ifndef LAUNCHER_LAUNCHERRECORD_H_
#define LAUNCHER_LAUNCHERRECORD_H_

#include <cstddef>
#include <cstdint>

struct LauncherRecord {
  char szMagic[16];           // LauncherRecordMagic(), found by ovpack
  int32_t nArchiveSize;       // length of the payload archive in bytes
  int32_t nDecompressorSize;  // length of the decompressor image; 0 for none
  char szTag[8];              // "bz2", "tgz", "tz" or "zip", NUL-padded
  int32_t nLauncherSize;      // length of the launcher part; read by ovpack only
  int32_t nFilled;            // kRecordFilled once filled in; 0 in a template
};

// The marker; it occurs once in a launcher template and nowhere else in it.
// The brace list initialises the launcher's record; readers of the record
// get the marker from LauncherRecordMagic(). (A constant at namespace scope
// would put a second copy into the launcher's debugging information.)
#define ORVEX_LAUNCHER_RECORD_MAGIC \
  { '\x7f', 'O', 'V', 'X', '-', 'L', 'A', 'U', 'N', 'C', 'H', '-', 'R', 'E', 'C', '\x01' }
constexpr size_t kLauncherRecordMagicSize = 16;
inline const char* LauncherRecordMagic() {
  static const char kMagic[kLauncherRecordMagicSize] = ORVEX_LAUNCHER_RECORD_MAGIC;
  return kMagic;
}
constexpr int32_t kRecordFilled = 1;
constexpr size_t kLauncherRecordSize = 40;

static_assert(sizeof(LauncherRecord) == kLauncherRecordSize, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nArchiveSize) == 16, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nDecompressorSize) == 20, "record layout must not vary");
static_assert(offsetof(LauncherRecord, szTag) == 24, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nLauncherSize) == 32, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nFilled) == 36, "record layout must not vary");

#endif  // LAUNCHER_LAUNCHERRECORD_H_
