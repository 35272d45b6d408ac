// The product texts piece: what may be a product name, a version and a help
// text, the piece's form, and the banner made from it.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "package/ProductTexts.h"

namespace {

TEST(ProductTextsTest, NamesAndVersionsAreShortTextsWithoutControlCharacters) {
  static const struct {
    std::string text;
    const char* why;  // of CheckName; null when it may be a name
  } kCases[] = {
      {"KVD Store", nullptr},
      {"K", nullptr},
      {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", nullptr},  // two-, three-, four-byte forms
      {std::string(127, 'n'), nullptr},
      {"", "is empty"},
      {std::string(128, 'n'), "is longer than 127 bytes"},
      {"KVD\x1b[2J", "holds a control character"},
      {"KVD\nStore", "holds a control character"},
      {"KVD\tStore", "holds a control character"},
      {"KVD\x7f", "holds a control character"},
      {"KVD\xc2\x85", "holds a control character"},  // C1: NEL
      {"KVD\xc3", "is not UTF-8 text"},              // cut sequence
      {"KVD\xc0\xaf", "is not UTF-8 text"},          // overlong "/"
      {"KVD\xed\xa0\x80", "is not UTF-8 text"},      // surrogate
      {"KVD\xf4\x90\x80\x80", "is not UTF-8 text"},  // past U+10FFFF
      {"KVD\xff", "is not UTF-8 text"},
  };
  for (const auto& c : kCases) {
    const char* szWhy = ProductTexts::CheckName(c.text.c_str());
    EXPECT_STREQ(c.why, szWhy) << c.text;
  }
  EXPECT_EQ(nullptr, ProductTexts::CheckVersion(std::string(63, '9').c_str()));
  EXPECT_STREQ("is longer than 63 bytes", ProductTexts::CheckVersion(std::string(64, '9').c_str()));
  EXPECT_STREQ("holds a control character", ProductTexts::CheckVersion("2.1\r"));
  EXPECT_STREQ("is empty", ProductTexts::CheckVersion(""));
}

TEST(ProductTextsTest, HelpIsTextOfAtMost64KiBWithTabsAndNewlines) {
  static const struct {
    std::string text;
    const char* why;
  } kCases[] = {
      {"", nullptr},
      {"-x\tdo it\n  -y  \xc3\xa9t\xc3\xa9\n", nullptr},
      {std::string(65536, 'h'), nullptr},
      {std::string(65537, 'h'), "is larger than 64 KiB (65536 bytes)"},
      {std::string("a\0b", 3), "holds a NUL byte"},
      {"line\r\n", "holds a control character"},
      {"\x1b]0;title\x07", "holds a control character"},
      {"\xfe\xff", "is not UTF-8 text"},
  };
  for (const auto& c : kCases) {
    EXPECT_STREQ(c.why, ProductTexts::CheckHelp(c.text.data(), c.text.size())) << c.text.size();
  }
}

TEST(ProductTextsTest, PieceReadsBackAndMakesTheBanner) {
  const std::string help = "Usage: kvd.run [options]\n\n  -x  something\n";
  const std::string piece = ProductTexts::Make("KVD Store", "2.1.0", help);
  EXPECT_EQ(std::string("KVD Store\0"
                        "2.1.0\0",
                        16) +
                help + std::string(1, '\0'),
            piece);
  ProductTexts texts;
  ASSERT_EQ(0, texts.Parse(piece.data(), piece.size()));
  EXPECT_STREQ("KVD Store", texts.Name());
  EXPECT_STREQ("2.1.0", texts.Version());
  EXPECT_EQ(help, std::string(texts.Help(), texts.HelpSize()));
  char szBanner[kProductBannerSize];
  texts.FormatBanner(szBanner);
  EXPECT_STREQ("\nKVD Store (2.1.0) Installer", szBanner);

  // The longest name and version fit the banner's buffer.
  const std::string longest =
      ProductTexts::Make(std::string(127, 'n').c_str(), std::string(63, 'v').c_str(), "");
  ASSERT_EQ(0, texts.Parse(longest.data(), longest.size()));
  texts.FormatBanner(szBanner);
  EXPECT_EQ(1 + 127 + 2 + 63 + 1 + 10, strlen(szBanner));
  EXPECT_EQ(0, texts.HelpSize());
}

TEST(ProductTextsTest, PiecesOfAnotherFormAreRefused) {
  static const struct {
    const char* name;
    std::string piece;
  } kCases[] = {
      {"empty", ""},
      {"no terminator", std::string("K\0"
                                    "1\0"
                                    "help",
                                    8)},
      {"two texts", std::string("K\0"
                                "1\0",
                                4)},
      {"one text", std::string("K\0", 2)},
      {"a fourth text", std::string("K\0"
                                    "1\0"
                                    "h\0"
                                    "x\0",
                                    8)},
      {"empty name", std::string("\0"
                                 "1\0"
                                 "h\0",
                                 5)},
      {"empty version", std::string("K\0\0"
                                    "h\0",
                                    5)},
      {"control character in the name", std::string("K\x1b\0"
                                                    "1\0"
                                                    "h\0",
                                                    7)},
      {"help not text", std::string("K\0"
                                    "1\0"
                                    "\x01\0",
                                    6)},
  };
  for (const auto& c : kCases) {
    ProductTexts texts;
    EXPECT_EQ(-1, texts.Parse(c.piece.data(), c.piece.size())) << c.name;
    EXPECT_EQ(nullptr, texts.Name()) << c.name;
  }
}

}  // namespace
