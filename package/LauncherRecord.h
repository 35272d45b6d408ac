// LauncherRecord: the build constants of one installer package, kept in the
// launcher's own data.
//
// A launcher template is built once with the record empty (nFilled 0). The
// package builder (ovpack) finds the record in the template file by its
// marker and writes the sizes, the tag, the digests and the filled flag
// straight into the file's bytes, so that a package is made without a
// compiler, for either processor. The launcher reads the record through a
// volatile access, so that the values in the file are the ones it sees, and
// runs only from a filled record whose own digest matches: an empty one is
// a template, any other is damaged.
//
// The package file is five pieces end to end:
//
//   launcher part | product texts | piece table | decompressor image | archive
//
// The launcher part is the executable, the record inside it at nRecordAt;
// nLauncherSize bytes. The other four are found by counting back from the
// end of the file with the sizes the record holds: the archive is the last
// nArchiveSize bytes, the image the nDecompressorSize before it, then the
// table (nTableSize) and the texts (nTextsSize, 0 when the package has
// none; ProductTexts tells their form). The piece table holds the SHA-256
// digest of every piece of nPieceSize bytes of the image, then of the
// archive (PieceTable), so that a reader can check each piece in the very
// read that delivers it. The record holds the digests of the launcher part
// (its record's bytes, signature slot included, read as zeros), of the
// texts, of the table and of the whole image and archive, and last the
// digest of every byte of the record before it. The signature slot after
// that digest is the one part no digest covers: it holds a signature of the
// record's bytes up to and including the record digest, zeros when the
// package is unsigned, and can be filled in place.
//
// The layout is the same for 32-bit and 64-bit x86 (fixed-size fields,
// little-endian, no padding). The first 104 bytes are alike in every
// version. The last byte of the marker is the record's version: version 3
// (LauncherRecord) is the one ovpack writes and the launcher runs; ovpack
// still reads packages of version 2 (LauncherRecordV2: a digest of each of
// the about twenty chunks in which the archive is fed, no table, no texts)
// and version 1 (LauncherRecordV1: the digests of the two pieces only).
// PackageFormat reads and writes the record; nothing else spells its bytes.
#ifndef PACKAGE_LAUNCHERRECORD_H_
#define PACKAGE_LAUNCHERRECORD_H_

#include <cstddef>
#include <cstdint>

// The most chunks an archive is fed in: archives of 1 to 39 bytes go in
// chunks of 1 byte; from 40 bytes on the chunk size is at least 2 and the
// count at most 20 + 10. Version 2 records a digest of each.
constexpr int kMaxArchiveChunks = 39;

// The bytes of each piece the table has a digest of (the last piece of the
// image and of the archive may be shorter); no record may give more.
constexpr int32_t kPieceSize = 1 << 20;

// The signature slot: room for a signature block in minisign's form, all
// zeros when the package is unsigned.
constexpr size_t kTrustedCommentSize = 512;
struct LauncherSignature {
  uint8_t abAlgorithm[2];                      // "Ed" as minisign writes it; zeros: unsigned
  uint8_t abKeyId[8];                          // the signing key's id, as minisign stores it
  uint8_t abSignature[64];                     // Ed25519 signature of the signed record bytes
  char szTrustedComment[kTrustedCommentSize];  // NUL-padded text, no newline
  uint8_t abGlobalSignature[64];               // Ed25519 signature of the signature and comment
  uint8_t abReserved[118];                     // zeros
};

struct LauncherRecord {
  char szMagic[16];                  // LauncherRecordMagic(3), found by ovpack
  int32_t nArchiveSize;              // length of the payload archive in bytes
  int32_t nDecompressorSize;         // length of the decompressor image; 0 for none
  char szTag[8];                     // "bz2", "tgz", "tz", "zip" or "zst", NUL-padded
  int32_t nLauncherSize;             // length of the launcher part of the file
  int32_t nFilled;                   // kRecordFilled once filled in; 0 in a template
  uint8_t abDecompressorDigest[32];  // SHA-256 of the whole decompressor image
  uint8_t abArchiveDigest[32];       // SHA-256 of the whole payload archive
  int32_t nRecordAt;                 // offset of this record in the launcher part
  int32_t nPieceSize;                // bytes of a piece: kPieceSize
  int32_t nTableSize;                // bytes of the piece table: 32 for each piece
  int32_t nTextsSize;                // bytes of the product texts; 0 for none
  uint8_t abLauncherDigest[32];      // SHA-256 of the launcher part, this record read as zeros
  uint8_t abTableDigest[32];         // SHA-256 of the piece table
  uint8_t abTextsDigest[32];         // SHA-256 of the product texts (of no bytes for none)
  uint8_t abRecordDigest[32];        // SHA-256 of the record's bytes before this field
  LauncherSignature signature;       // outside every digest; zeros when unsigned
};

// The record of version 2: the fields up to abArchiveDigest alike.
struct LauncherRecordV2 {
  char szMagic[16];  // LauncherRecordMagic(2)
  int32_t nArchiveSize;
  int32_t nDecompressorSize;
  char szTag[8];
  int32_t nLauncherSize;
  int32_t nFilled;
  uint8_t abDecompressorDigest[32];
  uint8_t abArchiveDigest[32];
  int32_t nChunks;                                // chunks of the archive; digests that count
  uint8_t abChunkDigests[kMaxArchiveChunks][32];  // SHA-256 of each chunk, zeros past nChunks
  uint8_t abRecordDigest[32];                     // SHA-256 of the record's bytes before it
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
        F('-'), F('R'), F('E'), F('C'), F('\x03')                                              \
  }
#define ORVEX_LAUNCHER_RECORD_MAGIC_PLAIN(c) c
#define ORVEX_LAUNCHER_RECORD_MAGIC_MASKED(c) static_cast<char>((c) ^ 0x5a)
#define ORVEX_LAUNCHER_RECORD_MAGIC \
  ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(ORVEX_LAUNCHER_RECORD_MAGIC_PLAIN)
constexpr size_t kLauncherRecordMagicSize = 16;
constexpr int kLauncherRecordVersion = 3;  // the version ovpack writes and the launcher runs
constexpr int kOldestRecordVersion = 1;    // the oldest ovpack still reads

// The marker of a record of nVersion (1 to 3; any other gives today's).
inline const char* LauncherRecordMagic(int nVersion = kLauncherRecordVersion) {
  if (nVersion < kOldestRecordVersion || nVersion > kLauncherRecordVersion) {
    nVersion = kLauncherRecordVersion;
  }
  // Volatile, so that the compiler cannot unmask it while building.
  static const volatile char kMasked[kLauncherRecordMagicSize] =
      ORVEX_LAUNCHER_RECORD_MAGIC_BYTES(ORVEX_LAUNCHER_RECORD_MAGIC_MASKED);
  static char aszMagic[kLauncherRecordVersion][kLauncherRecordMagicSize];
  char* szMagic = aszMagic[nVersion - 1];
  if (szMagic[0] == 0) {
    for (size_t i = 0; i + 1 < kLauncherRecordMagicSize; ++i) {
      szMagic[i] = static_cast<char>(kMasked[i] ^ 0x5a);
    }
    szMagic[kLauncherRecordMagicSize - 1] = static_cast<char>(nVersion);
  }
  return szMagic;
}
constexpr int32_t kRecordFilled = 1;
constexpr size_t kLauncherRecordSize = 1016;
constexpr size_t kLauncherRecordV2Size = 1388;
constexpr size_t kLauncherRecordV1Size = 104;
constexpr size_t kLauncherSignatureSize = 768;
// The bytes a signature of the record signs: the record up to and including
// its digest.
constexpr size_t kSignedRecordSize = 248;

static_assert(sizeof(LauncherSignature) == kLauncherSignatureSize, "record layout must not vary");
static_assert(sizeof(LauncherRecord) == kLauncherRecordSize, "record layout must not vary");
static_assert(sizeof(LauncherRecordV2) == kLauncherRecordV2Size, "record layout must not vary");
static_assert(sizeof(LauncherRecordV1) == kLauncherRecordV1Size, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nArchiveSize) == 16, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nDecompressorSize) == 20, "record layout must not vary");
static_assert(offsetof(LauncherRecord, szTag) == 24, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nLauncherSize) == 32, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nFilled) == 36, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abDecompressorDigest) == 40, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abArchiveDigest) == 72, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nRecordAt) == 104, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nPieceSize) == 108, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nTableSize) == 112, "record layout must not vary");
static_assert(offsetof(LauncherRecord, nTextsSize) == 116, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abLauncherDigest) == 120, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abTableDigest) == 152, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abTextsDigest) == 184, "record layout must not vary");
static_assert(offsetof(LauncherRecord, abRecordDigest) == 216, "record layout must not vary");
static_assert(offsetof(LauncherRecord, signature) == kSignedRecordSize,
              "record layout must not vary");
static_assert(offsetof(LauncherSignature, abKeyId) == 2, "record layout must not vary");
static_assert(offsetof(LauncherSignature, abSignature) == 10, "record layout must not vary");
static_assert(offsetof(LauncherSignature, szTrustedComment) == 74, "record layout must not vary");
static_assert(offsetof(LauncherSignature, abGlobalSignature) == 586, "record layout must not vary");
static_assert(offsetof(LauncherRecordV2, nChunks) == 104, "record layout must not vary");
static_assert(offsetof(LauncherRecordV2, abChunkDigests) == 108, "record layout must not vary");
static_assert(offsetof(LauncherRecordV2, abRecordDigest) == 1356, "record layout must not vary");
static_assert(offsetof(LauncherRecordV1, abArchiveDigest) == 72, "record layout must not vary");

#endif  // PACKAGE_LAUNCHERRECORD_H_
