/*
 * Runs two SHA-256 states over one stream: m_whole sees each block unsplit, while m_piece is
 * finished and restarted at piece boundaries. Append collects the piece digests in m_table, and
 * Finish hands them over.
 */
#include "package/PieceDigest.h"

PieceDigest::PieceDigest(long long nSize, int32_t nPieceSize)
    : m_nSize(nSize), m_nPieceSize(nPieceSize < 1 ? 1 : nPieceSize) {
  OV_sha256_init(&m_whole);
  OV_sha256_init(&m_piece);
}

void PieceDigest::Append(const void* p, size_t n) {
  const uint8_t* pData = static_cast<const uint8_t*>(p);
  OV_sha256_append(&m_whole, pData, n);
  while (n > 0) {
    const size_t nRoom = static_cast<size_t>(m_nPieceSize - m_nInPiece);
    const size_t nTake = n < nRoom ? n : nRoom;
    OV_sha256_append(&m_piece, pData, nTake);
    pData += nTake;
    n -= nTake;
    m_nInPiece += static_cast<int32_t>(nTake);
    m_nDone += static_cast<long long>(nTake);
    if (m_nInPiece == m_nPieceSize) {
      uint8_t digest[kSha256Size];
      OV_sha256_finish(&m_piece, digest);
      m_table.append(reinterpret_cast<const char*>(digest), kSha256Size);
      OV_sha256_init(&m_piece);
      m_nInPiece = 0;
    }
  }
}

int PieceDigest::Finish(uint8_t abWhole[kSha256Size], std::string& table) {
  if (m_nDone != m_nSize) return -1;
  // Only a short last piece is still open here. With pieces of 4, 10 bytes give digests at 4, 8
  // and here; 8 bytes give just two, with no entry for an empty piece.
  if (m_nInPiece > 0) {
    uint8_t digest[kSha256Size];
    OV_sha256_finish(&m_piece, digest);
    m_table.append(reinterpret_cast<const char*>(digest), kSha256Size);
    m_nInPiece = 0;
  }
  OV_sha256_finish(&m_whole, abWhole);
  table += m_table;
  return 0;
}
