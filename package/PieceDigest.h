// PieceDigest: the SHA-256 digests of one piece of an installer package
// (the decompressor image or the payload archive) that a launcher record of
// version 3 holds: of the whole, and of each of its pieces of nPieceSize
// bytes (the last one may be shorter), which are its entries of the piece
// table, in order.
//
// Give the bytes in order, in blocks of any size, then Finish. The object
// owns nothing beyond itself; single-threaded.
#ifndef PACKAGE_PIECEDIGEST_H_
#define PACKAGE_PIECEDIGEST_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "package/sha256.h"

class PieceDigest {
 public:
  // For nSize bytes (not negative) in pieces of nPieceSize (at least 1).
  PieceDigest(long long nSize, int32_t nPieceSize);
  PieceDigest(const PieceDigest&) = delete;
  PieceDigest& operator=(const PieceDigest&) = delete;

  // Appends the next n bytes.
  void Append(const void* p, size_t n);

  // Stores the digest of the whole into abWhole and appends the digest of
  // each piece (kSha256Size bytes each) to table. Returns 0, or -1 when
  // the bytes appended were not exactly nSize (nothing stored).
  int Finish(uint8_t abWhole[kSha256Size], std::string& table);

 private:
  long long m_nSize;
  int32_t m_nPieceSize;
  long long m_nDone = 0;   // bytes appended
  int32_t m_nInPiece = 0;  // of them in the current piece
  OV_sha256_state m_whole;
  OV_sha256_state m_piece;
  std::string m_table;  // the digests of the pieces finished
};

#endif  // PACKAGE_PIECEDIGEST_H_
