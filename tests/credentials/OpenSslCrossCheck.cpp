// The MD5 functions and the digest entry of PasswordTool against OpenSSL's
// MD5, an implementation of its own, over many random messages.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "credentials/PasswordTool.h"
#include "credentials/md5.h"
#include "tests/support/OpenSslDigest.h"

namespace {

std::string OpenSslMd5(const uint8_t* data, size_t len) {
  return orvex_test::OpenSslHexDigest(EVP_md5(), data, len);
}

// Lengths 0..3000 would be slow in pieces; these cover every length near the
// pad boundaries and block multiples, and a spread of others.
std::vector<size_t> Lengths() {
  std::vector<size_t> v;
  for (size_t n = 0; n <= 200; ++n) v.push_back(n);
  for (size_t block = 256; block <= 4096; block += 64) {
    for (size_t n = block - 10; n <= block + 10; ++n) v.push_back(n);
  }
  for (size_t n = 201; n < 4200; n += 37) v.push_back(n);
  return v;
}

TEST(Md5CrossCheck, RandomMessagesWholeInPiecesAndUnaligned) {
  std::mt19937 rng(20261218);
  std::vector<uint8_t> store(4300 + 8);
  for (size_t len : Lengths()) {
    const size_t off = rng() % 8;
    uint8_t* msg = store.data() + off;
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<uint8_t>(rng());
    const std::string want = OpenSslMd5(msg, len);

    char text[33];
    ASSERT_EQ(OV_MD5Data(text, msg, static_cast<int32_t>(len)), want)
        << "whole, length " << len << " offset " << off;

    // Random pieces, each starting wherever the previous one ended.
    OV_md5_state st;
    OV_md5_init(&st);
    std::string shown;
    for (size_t at = 0; at < len;) {
      size_t piece = rng() % 4 == 0 ? rng() % 200 : rng() % 70;
      if (piece > len - at) piece = len - at;
      OV_md5_append(&st, msg + at, static_cast<int32_t>(piece));
      shown += std::to_string(piece) + " ";
      at += piece;
    }
    ASSERT_EQ(OV_MD5End(&st, text), want)
        << "length " << len << " offset " << off << " pieces " << shown;
  }
}

TEST(Md5CrossCheck, LengthWhoseBitCountNeedsTheHighWord) {
  // 2^29 bytes and a few more: the length's top bits go straight to the high
  // word of the bit count. Untouched anonymous pages read as zeros without
  // taking memory.
  const size_t len = (size_t{1} << 29) + 3;
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const uint8_t* data = static_cast<const uint8_t*>(p);
  OV_md5_state st;
  OV_md5_init(&st);
  OV_md5_append(&st, data, static_cast<int32_t>(len));
  EXPECT_EQ(st.count[0], 24u);
  EXPECT_EQ(st.count[1], 1u);
  char text[33];
  EXPECT_EQ(std::string(OV_MD5End(&st, text)), OpenSslMd5(data, len));
  munmap(p, len);
}

TEST(Md5CrossCheck, DigestEntryIsMd5OfJoinedText) {
  static const struct {
    const char *user, *realm, *password;
  } cases[] = {
      {"", "", ""},  // the two-character text "::"
      {"admin", "OrvexAdminRealm", "secret"},
      {"Mufasa", "testrealm@host.com", "Circle Of Life"},
      {"user with blanks", "r:e:a:l:m", "p\xc3\xa4ss"},
  };
  for (const auto& c : cases) {
    std::string joined = std::string(c.user) + ":" + c.realm + ":" + c.password;
    char digest[40];
    memset(digest, 'X', sizeof digest);
    char* r = PasswordTool::MakePasswordEntry(c.user, c.realm, c.password, digest);
    EXPECT_EQ(r, digest);
    EXPECT_EQ(std::string(digest),
              OpenSslMd5(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()))
        << joined;
    EXPECT_EQ(digest[33], 'X') << joined;
  }

  // A joined text far longer than a line is still digested whole.
  std::string longpw(10000, 'p');
  std::string joined = "u:r:" + longpw;
  char digest[33];
  PasswordTool::MakePasswordEntry("u", "r", longpw.c_str(), digest);
  EXPECT_EQ(std::string(digest),
            OpenSslMd5(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
}

}  // namespace
