/*
 * Hashes a payload archive as it streams past, once as a whole and once chunk by chunk, so a
 * single pass over the bytes gives both kinds of digest. The constructor fixes the chunk plan,
 * Append closes a chunk's digest at each boundary it reaches, and Finish hands the results over
 * only when the byte count is exact.
 */
#include "package/ArchiveDigest.h"

#include <string.h>

ArchiveDigest::ArchiveDigest(int nArchiveSize) : m_nSize(nArchiveSize) {
  int nLastChunk = 0;
  PackageFormat::PlanChunks(nArchiveSize, nArchiveSize, m_nChunkSize, m_nChunks, nLastChunk);
  OV_sha256_init(&m_whole);
  OV_sha256_init(&m_chunk);
}

void ArchiveDigest::Append(const void* p, size_t n) {
  const uint8_t* pData = static_cast<const uint8_t*>(p);
  OV_sha256_append(&m_whole, pData, n);
  while (n > 0) {
    // Bytes past the archive's size belong to no chunk; Finish refuses them.
    if (m_nChunk >= m_nChunks) {
      m_nDone += static_cast<long long>(n);
      return;
    }
    // The last chunk takes what is left, so it ends at the archive's size.
    const long long nChunkEnd =
        m_nChunk == m_nChunks - 1 ? m_nSize : static_cast<long long>(m_nChunk + 1) * m_nChunkSize;
    const size_t nTake = static_cast<size_t>(
        nChunkEnd - m_nDone < static_cast<long long>(n) ? nChunkEnd - m_nDone : n);
    OV_sha256_append(&m_chunk, pData, nTake);
    pData += nTake;
    n -= nTake;
    m_nDone += static_cast<long long>(nTake);
    if (m_nDone == nChunkEnd) {
      OV_sha256_finish(&m_chunk, m_abChunkDigests[m_nChunk]);
      OV_sha256_init(&m_chunk);
      ++m_nChunk;
    }
  }
}

int ArchiveDigest::Finish(PackageLayout& layout) {
  if (m_nDone != m_nSize) return -1;
  OV_sha256_finish(&m_whole, layout.abArchiveDigest);
  memcpy(layout.abChunkDigests, m_abChunkDigests, sizeof layout.abChunkDigests);
  return 0;
}
