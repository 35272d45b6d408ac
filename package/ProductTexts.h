// ProductTexts: the product texts of an installer package, a piece of the
// package of their own: the product's name, its version and the help text
// that the package's launcher prints for that product instead of Orvex's.
//
// The piece is the name, a NUL, the version, a NUL, the help text and a
// NUL, nothing else. The name is 1 to kMaxProductNameSize bytes and the
// version 1 to kMaxProductVersionSize bytes of UTF-8 text without control
// characters, so that the version banner "\nNAME (VERSION) Installer" fits
// the 256-byte banner buffer with room to spare. The help text is at most
// kMaxHelpTextSize bytes of UTF-8 text whose only control characters are
// tabs and newlines. A package without product texts has a piece of no
// bytes.
//
// Parse keeps pointers into the caller's bytes and copies nothing; the
// caller keeps them while the object is used. No state beyond the object;
// nothing allocates except Make.
#ifndef PACKAGE_PRODUCTTEXTS_H_
#define PACKAGE_PRODUCTTEXTS_H_

#include <stddef.h>

#include <string>

constexpr size_t kMaxProductNameSize = 127;
constexpr size_t kMaxProductVersionSize = 63;
constexpr size_t kMaxHelpTextSize = 64 * 1024;
constexpr size_t kMaxProductTextsSize =
    kMaxProductNameSize + kMaxProductVersionSize + kMaxHelpTextSize + 3;
// The version banner's buffer, terminator included.
constexpr size_t kProductBannerSize = 256;

class ProductTexts {
 public:
  ProductTexts() = default;

  // Each returns null when the text may be a product name, a version or
  // the help text, else why not, as a phrase that follows the text's name
  // in a message ("is empty", "is longer than 127 bytes", "holds a control
  // character", "is not UTF-8 text", "holds a NUL byte").
  static const char* CheckName(const char* szName);
  static const char* CheckVersion(const char* szVersion);
  static const char* CheckHelp(const char* pHelp, size_t nHelp);

  // The piece of these texts. REQUIRES: the three checks above pass.
  static std::string Make(const char* szName, const char* szVersion, const std::string& help);

  // Reads the piece of n bytes at p. Returns 0 with the texts set, or -1
  // (the object as it was) when the bytes are no such piece or a text fails
  // its check.
  int Parse(const char* p, size_t n);

  // The texts of the last Parse that succeeded; null before one did.
  const char* Name() const { return m_szName; }
  const char* Version() const { return m_szVersion; }
  const char* Help() const { return m_szHelp; }
  size_t HelpSize() const { return m_nHelp; }

  // Writes the version banner "\nNAME (VERSION) Installer" into szBanner
  // (kProductBannerSize bytes). REQUIRES: a Parse succeeded.
  void FormatBanner(char* szBanner) const;

 private:
  const char* m_szName = nullptr;
  const char* m_szVersion = nullptr;
  const char* m_szHelp = nullptr;
  size_t m_nHelp = 0;
};

#endif  // PACKAGE_PRODUCTTEXTS_H_
