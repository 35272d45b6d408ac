// PackageFormat: the facts of the installer package format, in one place for
// the launcher, ovpack and the tests.
//
// - The launcher record (LauncherRecord.h): FindRecord finds it in a file's
//   bytes, ParseRecord reads it, FillRecord writes it. They work on plain
//   bytes, little-endian whatever the host, so a 64-bit ovpack fills a 32-bit
//   launcher's record alike.
// - The chunks in which the launcher feeds the payload archive (PlanChunks),
//   each of which a record of version 2 holds a digest of (ArchiveDigest
//   makes them).
// - The pieces the piece table of a record of version 3 has a digest of
//   (PieceCount, TableSize, TableEntry; PieceDigest makes them), and the
//   launcher part's digest, which reads the record's bytes as zeros
//   (BlankRecord).
// - The archive type tags ("bz2", "tgz", "tz", "zip", "zst"): how the launcher
//   unpacks each, which warnings of its unpack tool still mean success, and
//   how ovpack packs and reads each (Tags, FindTag). The tag table is the one
//   list of them: a new archive type is a new row there, and every list of
//   the tags for messages and help is made from it.
//
// Static members only; nothing allocates, every text is a constant of the
// program or made once from the tag table into a static buffer (a
// function-local static: safe from any thread). It keeps no other state.
#ifndef PACKAGE_PACKAGEFORMAT_H_
#define PACKAGE_PACKAGEFORMAT_H_

#include <stddef.h>
#include <stdint.h>

#include "package/LauncherRecord.h"
#include "package/ProductTexts.h"
#include "package/sha256.h"

// The values of one launcher record.
struct PackageLayout {
  int nVersion = kLauncherRecordVersion;  // of the record: 1 to 3
  int32_t nArchiveSize = 0;               // length of the payload archive
  int32_t nDecompressorSize = 0;          // length of the decompressor image; 0 for none
  char szTag[sizeof(LauncherRecord::szTag) + 1] = {};  // the archive type tag, NUL-terminated
  int32_t nLauncherSize = 0;                           // length of the launcher part of the file
  uint8_t abDecompressorDigest[kSha256Size] = {};      // SHA-256 of the decompressor image
  uint8_t abArchiveDigest[kSha256Size] = {};           // SHA-256 of the whole payload archive
  // Version 3 (zeros and 0 for older ones): where the record lies in the
  // launcher part, the piece size, the sizes of the table and of the product
  // texts, the digests of the launcher part (the record read as zeros), of
  // the table and of the texts, and the signature slot as it stands.
  int32_t nRecordAt = 0;
  int32_t nPieceSize = kPieceSize;
  int32_t nTableSize = 0;
  int32_t nTextsSize = 0;
  uint8_t abLauncherDigest[kSha256Size] = {};
  uint8_t abTableDigest[kSha256Size] = {};
  uint8_t abTextsDigest[kSha256Size] = {};
  uint8_t abSignature[kLauncherSignatureSize] = {};
  // Version 2: the SHA-256 of each chunk of the archive (PlanChunks of the
  // whole archive gives their number; zeros past it).
  uint8_t abChunkDigests[kMaxArchiveChunks][kSha256Size] = {};
};

// One archive type tag. Tar types are piped into "tar xf -" inside the work
// directory; "zip" is written to a file that the decompressor image unpacks.
struct PackageTag {
  const char* szTag;  // "bz2", "tgz", "tz", "zip" or "zst"
  int bPipe;          // 1: the archive is piped through a decompressor into tar; 0: zip file
  // The launcher's decompressing step: the system program with its
  // arguments ("gunzip -c"), or null when the package's decompressor image
  // does it, run with szImageArgs after its path (" -dc", or "" for zip).
  const char* szSystemUnpack;
  const char* szImageArgs;
  // The step as the launcher's failure message names it.
  const char* szStepName;
  // The exit status of that step that reports warnings but a complete
  // unpacking (gzip's 2, unzip's 1); 0 when there is none.
  int nWarningStatus;
  // ovpack: the kit's decompressor image embedded by default, by its name
  // in lib/orvex/decompressors/<cpu>/ ("bzip2", "unzip", "zstd"), or null
  // when the package carries none.
  const char* szDefaultImage;
  // ovpack: the compressor behind tar when packing a tree, and the system's
  // decompressor when listing or extracting (argument vectors ending with a
  // null entry); null for "zip", which zip and unzip handle whole.
  const char* const* pPackTool;
  const char* const* pReadTool;
  // ovpack: the pack tool's option for its number of threads, put right
  // after the program's name with the number joined to it ("-n" for lbzip2:
  // "-n8"; "-p" for pigz, "-T" for zstd), or null for a tool that runs on
  // one. The tools' output is the same for any number.
  const char* szJobsOption;
  // ovpack's help: the programs that pack the type ("tar and bzip2"), or
  // null when the tag names them itself ("zip").
  const char* szPackedBy;
};

// One form of the second-stage installer in the payload tree.
struct SecondStageForm {
  const char* szPath;         // relative to the tree's root: "Bin/setup", "Bin/setup.sh", ...
  const char* szInterpreter;  // null for the program itself, else "bash", "perl" or "python"
};

class PackageFormat {
 public:
  PackageFormat() = delete;

  // What ParseRecord found.
  enum { kEmptyRecord = 0, kFilledRecord = 1, kDamagedRecord = -1 };

  // The offset of the first record marker of any version in the n bytes
  // at p, or -1 when there is none. The record's bytes may run past the n
  // bytes.
  static long long FindRecord(const void* p, size_t n);

  // The bytes of a record of nVersion: kLauncherRecordSize for version 3
  // (and any unknown one), kLauncherRecordV2Size or kLauncherRecordV1Size.
  static size_t RecordSize(int nVersion);

  // Reads the record in the n bytes at p (n at least the record's size,
  // which its marker's version tells). Returns kEmptyRecord for a
  // template's record (marker, then nothing but zeros), kFilledRecord for a
  // filled one whose sizes are not negative and fit a signed 32-bit
  // integer together (for version 2, whose chunk count is that of its
  // archive and whose record digest matches; for version 3, whose record
  // digest matches, whose piece size is 1 to kPieceSize, whose table size
  // is TableSize of its sizes, whose texts are at most
  // kMaxProductTextsSize bytes and whose record lies inside its launcher
  // part), and kDamagedRecord for
  // anything else (too few bytes included). Sets layout.nVersion for an
  // empty or filled record, and fills the rest of layout only for
  // kFilledRecord. The tag is not judged: FindTag tells a known one.
  static int ParseRecord(const void* p, size_t n, PackageLayout& layout);

  // Writes layout into the RecordSize(layout.nVersion) bytes at p as a
  // filled record, marker, chunk count (version 2), record digest and
  // signature slot (version 3) included.
  static void FillRecord(void* p, const PackageLayout& layout);

  // The number of pieces of nPieceSize (at least 1) in nSize bytes: nSize /
  // nPieceSize rounded up; 0 for none.
  static int PieceCount(long long nSize, int32_t nPieceSize);

  // The bytes of the piece table of a package with the image and the
  // archive of these sizes: kSha256Size for each of their pieces.
  static long long TableSize(int32_t nDecompressorSize, int32_t nArchiveSize, int32_t nPieceSize);

  // The entry of the piece table for piece nPiece of the decompressor image
  // (bArchive 0) or of the archive (1): the image's pieces come first.
  static int TableEntry(const PackageLayout& layout, bool bArchive, int nPiece);

  // The signer's key id of a record's signature slot as minisign shows it
  // (its 8 bytes as a little-endian number in hex capitals, no leading
  // zeros) in szText, which holds at least 17 bytes. Returns 1 for a slot
  // that holds anything (nothing is checked: "ovpack verify --key" does
  // that), 0 for the zeros of an unsigned package, whose szText is "".
  static int SignerKeyId(const PackageLayout& layout, char* szText);

  // Sets to zero the bytes of the n bytes at p, which lie at nAt in the
  // file, that belong to the record at nRecordAt (kLauncherRecordSize
  // bytes): the launcher part's digest is of its bytes so blanked.
  static void BlankRecord(void* p, size_t n, long long nAt, long long nRecordAt);

  // The feeding plan of a payload archive of nArchiveSize bytes of which
  // nRead bytes are fed: chunks of nArchiveSize / 20 bytes (at least 1),
  // the last one ending at nRead. Stores the chunk size, the number of
  // chunks (0 when nRead is 0; at most kMaxArchiveChunks when nRead is at
  // most nArchiveSize) and the length of the last chunk (0 when there is
  // none).
  static void PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                         int& nLastChunk);

  // The known tags, in the order messages and help name them. The array
  // ends with an entry whose szTag is null.
  static const PackageTag* Tags();

  // The tag whose text is exactly szTag, or null for an unknown one.
  static const PackageTag* FindTag(const char* szTag);

  // The known tags for messages, made from Tags(): "bz2, tgz, tz, zip, zst".
  static const char* TagNames();
  // The same as a usage line offers them: "bz2|tgz|tz|zip|zst".
  static const char* TagChoices();

  // The forms of the second-stage installer, in the order the launcher
  // tries them: the program "Bin/setup", then the scripts "Bin/setup.sh"
  // (bash), ".pl" (perl) and ".py" (python). The array ends with an entry
  // whose szPath is null.
  static const SecondStageForm* SecondStageForms();

  // The same for messages and help: "Bin/setup (or Bin/setup.sh,
  // Bin/setup.pl, Bin/setup.py)".
  static const char* SecondStageNames();
};

#endif  // PACKAGE_PACKAGEFORMAT_H_
