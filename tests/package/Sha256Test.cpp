// The package digest against the published SHA-256 test vectors, through
// the processor's SHA extensions (when it has them) and the portable code.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "package/sha256.h"

namespace {

std::string Text(const uint8_t digest[kSha256Size]) {
  char sz[2 * kSha256Size + 1];
  return OV_sha256_text(digest, sz);
}

std::string DigestOf(const std::string& data) {
  uint8_t digest[kSha256Size];
  OV_sha256_data(data.data(), data.size(), digest);
  return Text(digest);
}

// The block functions to run each case with: the portable code always, the
// SHA extensions when the processor has them.
std::vector<int> Implementations() {
  std::vector<int> v = {0};
  if (OV_sha256_use_hardware(1)) v.push_back(1);
  return v;
}

class Sha256Test : public ::testing::Test {
 protected:
  void TearDown() override { OV_sha256_use_hardware(1); }
};

TEST_F(Sha256Test, KnownAnswers) {
  static const struct {
    std::string message;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (int hw : Implementations()) {
    ASSERT_EQ(hw, OV_sha256_use_hardware(hw));
    for (const auto& c : kCases) {
      EXPECT_EQ(c.digest, DigestOf(c.message))
          << "hardware " << hw << ", " << c.message.size() << " bytes";
    }
  }
}

// Pieces of every size around the block length, at odd addresses, give the
// digest of the whole.
TEST_F(Sha256Test, PiecesAndUnalignedDataGiveTheDigestOfTheWhole) {
  std::string message(5000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 131 + 7);
  for (int hw : Implementations()) {
    OV_sha256_use_hardware(hw);
    const std::string whole = DigestOf(message);
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 128, 1000}) {
      OV_sha256_state state;
      OV_sha256_init(&state);
      for (size_t at = 0; at < message.size(); at += piece) {
        OV_sha256_append(&state, message.data() + at, std::min(piece, message.size() - at));
      }
      uint8_t digest[kSha256Size];
      OV_sha256_finish(&state, digest);
      EXPECT_EQ(whole, Text(digest)) << "hardware " << hw << ", pieces of " << piece;
    }
    std::string shifted = " " + message;
    uint8_t digest[kSha256Size];
    OV_sha256_data(shifted.data() + 1, message.size(), digest);
    EXPECT_EQ(whole, Text(digest)) << "hardware " << hw << ", unaligned";
  }
}

}  // namespace
