/*
 * Builds the front part of a package in dependency order. Make checks the sizes before it writes
 * to launcher, gathers the digests of image, table and texts in layout, then takes the launcher's
 * own digest and fills the record last, because the record carries all those values.
 */
#include "package/PackageHead.h"

#include <stdint.h>
#include <string.h>

#include "package/PieceDigest.h"
#include "package/sha256.h"

std::string PackageHead::Make(std::string& launcher, size_t nRecordAt, const std::string& texts,
                              const std::string& image, const std::string& archiveTable,
                              PackageLayout& layout) {
  // The replacement comes before the table check, so archiveTable must have been made with the
  // size that results here.
  if (layout.nPieceSize < 1 || layout.nPieceSize > kPieceSize) layout.nPieceSize = kPieceSize;
  // An archive of 5 bytes in pieces of 2 has 3 pieces, so its table must be 96 bytes.
  if (nRecordAt + kLauncherRecordSize > launcher.size() || launcher.size() > INT32_MAX ||
      image.size() > INT32_MAX || layout.nArchiveSize < 0 ||
      static_cast<long long>(image.size()) + layout.nArchiveSize > INT32_MAX ||
      texts.size() > kMaxProductTextsSize ||
      archiveTable.size() !=
          static_cast<size_t>(PackageFormat::PieceCount(layout.nArchiveSize, layout.nPieceSize)) *
              kSha256Size) {
    return "";
  }
  layout.nVersion = kLauncherRecordVersion;
  layout.nDecompressorSize = static_cast<int32_t>(image.size());
  layout.nLauncherSize = static_cast<int32_t>(launcher.size());
  layout.nRecordAt = static_cast<int32_t>(nRecordAt);
  layout.nTextsSize = static_cast<int32_t>(texts.size());

  std::string table;
  PieceDigest imageDigest(static_cast<long long>(image.size()), layout.nPieceSize);
  imageDigest.Append(image.data(), image.size());
  imageDigest.Finish(layout.abDecompressorDigest, table);
  // Image digests go first: TableEntry counts on that order.
  table += archiveTable;
  layout.nTableSize = static_cast<int32_t>(table.size());
  OV_sha256_data(table.data(), table.size(), layout.abTableDigest);
  OV_sha256_data(texts.data(), texts.size(), layout.abTextsDigest);

  // The digest is stored inside the record, so it is taken over a copy with the record zeroed.
  std::string blanked = launcher;
  PackageFormat::BlankRecord(&blanked[0], blanked.size(), 0, static_cast<long long>(nRecordAt));
  OV_sha256_data(blanked.data(), blanked.size(), layout.abLauncherDigest);

  PackageFormat::FillRecord(&launcher[nRecordAt], layout);
  return launcher + texts + table;
}
