// The MD5 functions against the published test suite, and the ways a message
// can be fed to them: pieces, odd addresses, lengths that land on the pad
// boundaries, and a bit count that carries into its high word.
#include "credentials/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Md5Text(const std::string& s) {
  char buf[33];
  return OV_MD5Data(buf, reinterpret_cast<const uint8_t*>(s.data()),
                    static_cast<int32_t>(s.size()));
}

std::string Md5InPieces(const std::string& s, const std::vector<size_t>& pieces) {
  OV_md5_state st;
  OV_md5_init(&st);
  size_t at = 0;
  for (size_t n : pieces) {
    OV_md5_append(&st, reinterpret_cast<const uint8_t*>(s.data()) + at, static_cast<int32_t>(n));
    at += n;
  }
  OV_md5_append(&st, reinterpret_cast<const uint8_t*>(s.data()) + at,
                static_cast<int32_t>(s.size() - at));
  char buf[33];
  return OV_MD5End(&st, buf);
}

TEST(Md5Test, Rfc1321Suite) {
  static const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Text(c.input), c.digest) << '"' << c.input << '"';
    // The same through the piecewise interface, one byte at a time.
    std::string s = c.input;
    EXPECT_EQ(Md5InPieces(s, std::vector<size_t>(s.size(), 1)), c.digest) << '"' << c.input << '"';
  }
}

TEST(Md5Test, NonPositiveLengthAppendsNothing) {
  const uint8_t data[4] = {1, 2, 3, 4};
  char buf[33];
  EXPECT_STREQ(OV_MD5Data(buf, data, 0), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_STREQ(OV_MD5Data(buf, data, -5), "d41d8cd98f00b204e9800998ecf8427e");

  OV_md5_state st;
  OV_md5_init(&st);
  OV_md5_append(&st, reinterpret_cast<const uint8_t*>("ab"), 2);
  OV_md5_append(&st, data, -1);
  OV_md5_append(&st, reinterpret_cast<const uint8_t*>("c"), 1);
  EXPECT_STREQ(OV_MD5End(&st, buf), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, TextHasLowercaseDigitsAndZeroBytes) {
  // The digest of "jk8ssl" begins with a zero byte and holds others.
  char buf[40];
  memset(buf, 'X', sizeof buf);
  OV_MD5Data(buf, reinterpret_cast<const uint8_t*>("jk8ssl"), 6);
  EXPECT_STREQ(buf, "0000000018e6137ac2caab16074784a6");
  EXPECT_EQ(buf[33], 'X');  // nothing written past the NUL
}

TEST(Md5Test, PiecesAndAlignmentGiveTheWholeDigest) {
  std::string msg;
  for (int i = 0; i < 300; ++i) msg += static_cast<char>('A' + (i * 7) % 53);
  const std::string whole = Md5Text(msg);
  static const std::vector<size_t> splits[] = {
      {63, 1},    {64, 1}, {65}, {1, 63, 64}, {55, 1, 8}, {56, 8}, {3, 5, 7, 11, 13, 17, 19, 23},
      {128, 128},
  };
  for (const auto& pieces : splits) {
    std::string shown;
    for (size_t n : pieces) shown += std::to_string(n) + " ";
    EXPECT_EQ(Md5InPieces(msg, pieces), whole) << "pieces " << shown;
  }
  // The same bytes at every offset within a word.
  std::vector<uint8_t> store(msg.size() + 8);
  for (size_t off = 0; off < 4; ++off) {
    memcpy(store.data() + off, msg.data(), msg.size());
    char buf[33];
    EXPECT_EQ(OV_MD5Data(buf, store.data() + off, static_cast<int32_t>(msg.size())), whole)
        << "offset " << off;
  }
}

TEST(Md5Test, PadBoundaries) {
  // Known digests of runs of 'a' around the point where the length still fits
  // the last block (55) and where it needs one more (56), and whole blocks.
  static const struct {
    size_t n;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Text(std::string(c.n, 'a')), c.digest) << c.n << " bytes";
  }
}

// A state as if lo/8 mod 64 zero bytes were waiting after a long message.
void StartAt(OV_md5_state* st, uint32_t lo, uint32_t hi) {
  memset(st, 0, sizeof *st);
  OV_md5_init(st);
  st->count[0] = lo;
  st->count[1] = hi;
}

// The digest a state with the given starting count gives for msg, worked
// out by appending RFC 1321's pad and the 64-bit length by hand and reading
// the chaining words, without OV_md5_finish.
std::string HandFinished(uint32_t lo, uint32_t hi, const std::string& msg) {
  OV_md5_state st;
  StartAt(&st, lo, hi);
  OV_md5_append(&st, reinterpret_cast<const uint8_t*>(msg.data()),
                static_cast<int32_t>(msg.size()));
  uint64_t bits = ((static_cast<uint64_t>(hi) << 32) | lo) + 8 * static_cast<uint64_t>(msg.size());
  size_t waiting = (static_cast<size_t>(lo / 8) + msg.size()) % 64;
  std::string tail(1, '\x80');
  tail += std::string((waiting < 56 ? 55 - waiting : 119 - waiting), '\0');
  for (int i = 0; i < 8; ++i) tail += static_cast<char>(bits >> (8 * i));
  OV_md5_append(&st, reinterpret_cast<const uint8_t*>(tail.data()),
                static_cast<int32_t>(tail.size()));
  char text[33];
  for (int i = 0; i < 16; ++i) {
    snprintf(text + 2 * i, 3, "%02x", (st.abcd[i / 4] >> (8 * (i % 4))) & 0xff);
  }
  return text;
}

TEST(Md5Test, BitCountCarriesIntoHighWord) {
  static const struct {
    uint32_t lo, hi;
    size_t n;  // bytes appended
    uint32_t want_lo, want_hi;
  } cases[] = {
      {0xffffffc0u, 7, 16, 0x00000040u, 8},   // 8 bytes short of the wrap
      {0xfffffe00u, 0, 64, 0x00000000u, 1},   // lands exactly on it
      {0xfffffff8u, 0xffffffffu, 1, 0, 0},    // the whole count wraps mod 2^64
      {0xffffff00u, 3, 100, 0x00000220u, 4},  // from a partly filled block
  };
  for (const auto& c : cases) {
    std::string msg(c.n, 'm');
    OV_md5_state st;
    StartAt(&st, c.lo, c.hi);
    OV_md5_append(&st, reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int32_t>(c.n));
    EXPECT_EQ(st.count[0], c.want_lo) << std::hex << c.lo;
    EXPECT_EQ(st.count[1], c.want_hi) << std::hex << c.lo;

    // The finished digest carries the wrapped count in its length block.
    StartAt(&st, c.lo, c.hi);
    OV_md5_append(&st, reinterpret_cast<const uint8_t*>(msg.data()), static_cast<int32_t>(c.n));
    char text[33];
    EXPECT_EQ(OV_MD5End(&st, text), HandFinished(c.lo, c.hi, msg)) << std::hex << c.lo;
  }
}

}  // namespace
