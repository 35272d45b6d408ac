// The package digest against OpenSSL's SHA-256, an implementation of its
// own, over messages of every length near the block boundaries, through
// both block functions.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/sha256.h"
#include "tests/support/OpenSslDigest.h"

namespace {

std::string OpenSslSha256(const uint8_t* data, size_t len) {
  return orvex_test::OpenSslHexDigest(EVP_sha256(), data, len);
}

// Hashes each message twice per block function, in one call and in random pieces, and holds both
// against the same OpenSSL digest.
TEST(Sha256CrossCheck, RandomMessagesWholeAndInPiecesWithBothBlockFunctions) {
  std::vector<size_t> lengths;
  // Every length up to 300 covers the padding edges of several 64-byte blocks; beyond that the
  // steps grow by half, 301, 468, 719 and so on.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n = 301; n < 70000; n = n * 3 / 2 + 17) lengths.push_back(n);
  lengths.push_back(1 << 20);

  std::vector<int> implementations = {0};
  if (OV_sha256_use_hardware(1)) implementations.push_back(1);
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(20261218);
  // The spare eight bytes leave room for the start offset of 0 to 7 that varies the alignment.
  std::vector<uint8_t> store((1 << 20) + 8);
  for (size_t len : lengths) {
    const size_t off = rng() % 8;
    uint8_t* msg = store.data() + off;
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(rng());
    const std::string want = OpenSslSha256(msg, len);
    for (int hw : implementations) {
      OV_sha256_use_hardware(hw);
      uint8_t digest[kSha256Size];
      char text[2 * kSha256Size + 1];
      OV_sha256_data(msg, len, digest);
      ASSERT_EQ(want, OV_sha256_text(digest, text)) << "length " << len << " hardware " << hw;

      OV_sha256_state state;
      OV_sha256_init(&state);
      for (size_t at = 0; at < len;) {
        // Mostly pieces of 0 to 69 bytes, sometimes up to 299, so appends end inside, at and past
        // a block. Empty pieces occur too and must change nothing.
        size_t piece = rng() % 4 == 0 ? rng() % 300 : rng() % 70;
        if (piece > len - at) piece = len - at;
        OV_sha256_append(&state, msg + at, piece);
        at += piece;
      }
      OV_sha256_finish(&state, digest);
      ASSERT_EQ(want, OV_sha256_text(digest, text)) << "pieces, length " << len << " hw " << hw;
    }
  }
  OV_sha256_use_hardware(1);
}

}  // namespace
