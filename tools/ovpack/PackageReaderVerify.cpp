// PackageReader's check of a package against the digests its record holds
// ("ovpack verify").
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sys/Descriptor.h"
#include "package/ArchiveDigest.h"
#include "package/PackageFormat.h"
#include "package/ProductTexts.h"
#include "package/sha256.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageReader.h"

namespace {

const size_t kBlock = 1 << 20;
const char kNoMatch[] = "%s is damaged: its %s does not match the SHA-256 recorded in the package";

}  // namespace

// Must be called right after the failed read or seek, while errno is still its own. EIO stands for
// an early end of file and so counts as damage; other errors mean that the file could not be read.
int PackageReader::ReadFailed() const {
  return Fail(errno == EIO ? kOvpackDamaged : kOvpackFailed, "cannot read %s (%s)", m_path.c_str(),
              errno == EIO ? "unexpected end of file" : strerror(errno));
}

// A record of version 3 has the digests of the launcher part, of the
// product texts, of the piece table and of each piece; one of version 2
// the digest of each chunk too; one of version 1 only those of the two
// pieces.
int PackageReader::Verify() {
  const int rc = CheckIntact();
  if (rc == kOvpackOk) printf("%s: intact\n", m_path.c_str());
  return rc;
}

// Versions 1 and 2 are checked here, version 3 in VerifyPieces. The first piece that fails ends
// the check.
int PackageReader::CheckIntact() {
  if (m_layout.nVersion >= 3) return VerifyPieces();
  // Both pieces are located backwards from the end of the file: with a file of 1000 bytes, an
  // archive of 600 and an image of 100, the image starts at 300 and the archive at 400.
  struct Piece {
    const char* szName;
    long long nOffset;
    long long nSize;
    const unsigned char* pRecorded;
  } const kPieces[] = {
      {"decompressor image", m_nFileSize - m_nArchiveSize - m_nDecompressorSize,
       m_nDecompressorSize, m_layout.abDecompressorDigest},
      {"payload archive", m_nFileSize - m_nArchiveSize, m_nArchiveSize, m_layout.abArchiveDigest},
  };
  std::vector<char> buf(kBlock);
  for (const Piece& piece : kPieces) {
    // Compares the pointers, not the digests, to tell which of the two entries this is.
    const bool bArchive = piece.pRecorded == m_layout.abArchiveDigest;
    OV_sha256_state state;
    OV_sha256_init(&state);
    // Made for both pieces, but fed and finished only for the archive.
    ArchiveDigest chunks(m_nArchiveSize);
    if (lseek(m_fd, static_cast<off_t>(piece.nOffset), SEEK_SET) < 0) {
      return Fail(kOvpackFailed, "cannot read %s (%s)", m_path.c_str(), strerror(errno));
    }
    // The last block may be short: 2.5 MiB are read as 1, 1 and 0.5 MiB. An empty piece skips the
    // loop and is compared by the digest of no data.
    for (long long left = piece.nSize; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<long long>(left, kBlock));
      if (Descriptor::ReadAll(m_fd, buf.data(), n) != 0) {
        return Fail(errno == EIO ? kOvpackDamaged : kOvpackFailed, "cannot read %s (%s)",
                    m_path.c_str(), errno == EIO ? "unexpected end of file" : strerror(errno));
      }
      OV_sha256_append(&state, buf.data(), n);
      if (bArchive) chunks.Append(buf.data(), n);
      left -= static_cast<long long>(n);
    }
    unsigned char digest[kSha256Size];
    OV_sha256_finish(&state, digest);
    bool bMatch = memcmp(digest, piece.pRecorded, kSha256Size) == 0;
    // Version 1 has no chunk digests to compare, so only the digest of the whole counts there.
    if (bArchive && m_layout.nVersion >= 2) {
      PackageLayout found;
      bMatch =
          bMatch && chunks.Finish(found) == 0 &&
          memcmp(found.abChunkDigests, m_layout.abChunkDigests, sizeof found.abChunkDigests) == 0;
    }
    if (!bMatch) {
      return Fail(kOvpackDamaged,
                  "%s is damaged: its %s does not match the SHA-256 recorded in the package",
                  m_path.c_str(), piece.szName);
    }
  }
  return kOvpackOk;
}

// The order matters: VerifyTextsAndTable fills table and checks it against the record before
// VerifyEachPiece relies on its entries. Each step runs only if those before it passed, so one
// message at most names the damage.
int PackageReader::VerifyPieces() {
  int rc = VerifyLauncher();
  std::string table;
  if (rc == kOvpackOk) rc = VerifyTextsAndTable(table);
  if (rc == kOvpackOk) rc = VerifyEachPiece(false, table);
  if (rc == kOvpackOk) rc = VerifyEachPiece(true, table);
  return rc;
}

// The digest sits inside the launcher part it covers, and signing later changes the slot in the
// same record. Hashing the record as zeros keeps the digest valid through both.
int PackageReader::VerifyLauncher() {
  std::vector<char> buf(kBlock);
  OV_sha256_state state;
  OV_sha256_init(&state);
  if (lseek(m_fd, 0, SEEK_SET) < 0) return ReadFailed();
  for (long long at = 0; at < m_layout.nLauncherSize;) {
    const size_t n = static_cast<size_t>(
        std::min<long long>(m_layout.nLauncherSize - at, static_cast<long long>(kBlock)));
    if (Descriptor::ReadAll(m_fd, buf.data(), n) != 0) return ReadFailed();
    // Gets the block's place in the file as well as the record's, as the record may lie in any
    // block. This must come before the append, or the recorded digest could not match.
    PackageFormat::BlankRecord(buf.data(), n, at, m_layout.nRecordAt);
    OV_sha256_append(&state, buf.data(), n);
    at += static_cast<long long>(n);
  }
  uint8_t digest[kSha256Size];
  OV_sha256_finish(&state, digest);
  if (memcmp(digest, m_layout.abLauncherDigest, kSha256Size) != 0) {
    return Fail(kOvpackDamaged, kNoMatch, m_path.c_str(), "launcher");
  }
  return kOvpackOk;
}

// Leaves the table's bytes in table for VerifyEachPiece; they may be used only when this returns
// kOvpackOk.
int PackageReader::VerifyTextsAndTable(std::string& table) {
  uint8_t digest[kSha256Size];
  std::string texts;
  if (ReadPiece(TextsAt(), m_layout.nTextsSize, texts) != 0) return ReadFailed();
  OV_sha256_data(texts.data(), texts.size(), digest);
  // Serves only to see whether the texts parse; its contents are dropped. Empty texts are not
  // parsed, but their digest must still match.
  ProductTexts product;
  if (memcmp(digest, m_layout.abTextsDigest, kSha256Size) != 0 ||
      (!texts.empty() && product.Parse(texts.data(), texts.size()) != 0)) {
    return Fail(kOvpackDamaged,
                "%s is damaged: its product texts do not match the SHA-256 recorded in the "
                "package",
                m_path.c_str());
  }
  // The table follows the texts directly, so its place depends on nTextsSize.
  if (ReadPiece(TextsAt() + m_layout.nTextsSize, m_layout.nTableSize, table) != 0) {
    return ReadFailed();
  }
  OV_sha256_data(table.data(), table.size(), digest);
  if (memcmp(digest, m_layout.abTableDigest, kSha256Size) != 0) {
    return Fail(kOvpackDamaged, kNoMatch, m_path.c_str(), "piece table");
  }
  return kOvpackOk;
}

// Reads the piece once and hashes each block twice: into the running digest of the whole, and
// alone for its entry in the table.
int PackageReader::VerifyEachPiece(bool bArchive, const std::string& table) {
  const long long nOffset =
      bArchive ? m_nFileSize - m_nArchiveSize : m_nFileSize - m_nArchiveSize - m_nDecompressorSize;
  const long long nSize = bArchive ? m_nArchiveSize : m_nDecompressorSize;
  const uint8_t* pWhole = bArchive ? m_layout.abArchiveDigest : m_layout.abDecompressorDigest;
  // One read fills one table entry, so the buffer has the recorded piece size, not kBlock. That
  // size must be above zero, or the loop below would never end.
  std::vector<char> buf(static_cast<size_t>(m_layout.nPieceSize));
  uint8_t digest[kSha256Size];
  OV_sha256_state state;
  OV_sha256_init(&state);
  if (lseek(m_fd, static_cast<off_t>(nOffset), SEEK_SET) < 0) return ReadFailed();
  bool bMatch = true;
  int nPiece = 0;
  // With 2500 bytes and a piece size of 1000, nPiece runs through 0, 1 and 2, and the last piece
  // has 500 bytes.
  for (long long left = nSize; left > 0; ++nPiece) {
    // Returns without a message of its own when an interruption is pending.
    if (Interruption::Pending() != 0) return kOvpackFailed;
    const size_t n = static_cast<size_t>(std::min<long long>(left, m_layout.nPieceSize));
    if (Descriptor::ReadAll(m_fd, buf.data(), n) != 0) return ReadFailed();
    OV_sha256_append(&state, buf.data(), n);
    OV_sha256_data(buf.data(), n, digest);
    const size_t nEntry =
        static_cast<size_t>(PackageFormat::TableEntry(m_layout, bArchive, nPiece));
    // The table is a plain run of 32-byte digests, so entry 3 starts at byte 96. A mismatch is
    // only noted; the loop reads on and the result is reported after it.
    if (memcmp(digest, table.data() + nEntry * kSha256Size, kSha256Size) != 0) bMatch = false;
    left -= static_cast<long long>(n);
  }
  OV_sha256_finish(&state, digest);
  if (!bMatch || memcmp(digest, pWhole, kSha256Size) != 0) {
    return Fail(kOvpackDamaged, kNoMatch, m_path.c_str(),
                bArchive ? "payload archive" : "decompressor image");
  }
  return kOvpackOk;
}
