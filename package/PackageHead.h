// PackageHead: the head of an installer package of the current record
// version, the bytes before its decompressor image: the launcher part with
// its record filled, the product texts and the piece table
// (LauncherRecord.h gives the layout).
//
// One static operation; the builder (ovpack build) and the tests make every
// package of the current version through it.
#ifndef PACKAGE_PACKAGEHEAD_H_
#define PACKAGE_PACKAGEHEAD_H_

#include <stddef.h>

#include <string>

#include "package/PackageFormat.h"

class PackageHead {
 public:
  PackageHead() = delete;

  // Fills the record at nRecordAt in launcher (a launcher template's
  // bytes, its record empty) for a package of the product texts piece texts
  // ("" for none), the decompressor image image and an archive of
  // layout.nArchiveSize bytes whose whole digest is layout.abArchiveDigest
  // and whose piece digests (PieceDigest, pieces of layout.nPieceSize) are
  // archiveTable; layout.szTag is the tag. Sets every other field of layout
  // (version 3, sizes, digests; the signature slot stays as layout holds
  // it, zeros for an unsigned package), writes the record into launcher and
  // returns the head: launcher, texts, table. Returns "" when the record
  // does not fit in launcher, the table does not hold one digest per piece
  // of the archive, or the sizes do not fit the record.
  static std::string Make(std::string& launcher, size_t nRecordAt, const std::string& texts,
                          const std::string& image, const std::string& archiveTable,
                          PackageLayout& layout);
};

#endif  // PACKAGE_PACKAGEHEAD_H_
