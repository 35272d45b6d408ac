// ArchiveDigest: the SHA-256 digests of a payload archive that a launcher
// record holds: of the whole archive, and of each chunk in which the
// launcher feeds it (PackageFormat::PlanChunks).
//
// Give the archive's bytes in order, in pieces of any size, then Finish.
// The object owns nothing beyond itself; single-threaded.
#ifndef PACKAGE_ARCHIVEDIGEST_H_
#define PACKAGE_ARCHIVEDIGEST_H_

#include <stddef.h>
#include <stdint.h>

#include "package/PackageFormat.h"
#include "package/sha256.h"

class ArchiveDigest {
 public:
  // For an archive of nArchiveSize bytes (not negative).
  explicit ArchiveDigest(int nArchiveSize);
  ArchiveDigest(const ArchiveDigest&) = delete;
  ArchiveDigest& operator=(const ArchiveDigest&) = delete;

  // Appends the next n bytes of the archive.
  void Append(const void* p, size_t n);

  // Stores the digests of the whole archive and of its chunks into
  // layout.abArchiveDigest and layout.abChunkDigests (zeros past the last
  // chunk). Returns 0, or -1 when the bytes appended were not exactly the
  // archive's size (layout unchanged).
  int Finish(PackageLayout& layout);

 private:
  long long m_nSize;
  int m_nChunkSize = 0;
  int m_nChunks = 0;
  long long m_nDone = 0;  // bytes appended
  int m_nChunk = 0;       // the chunk the next byte belongs to
  OV_sha256_state m_whole;
  OV_sha256_state m_chunk;
  uint8_t m_abChunkDigests[kMaxArchiveChunks][kSha256Size] = {};
};

#endif  // PACKAGE_ARCHIVEDIGEST_H_
