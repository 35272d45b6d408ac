/*
 * Checks, joins and splits the NUL-separated product texts. Make relies on its caller having run
 * the checks, while Parse runs them itself on the bytes it is given. All three checks end in
 * IsText, which refuses NUL bytes, so a separator can't be mistaken for part of a text.
 */
#include "package/ProductTexts.h"

#include <stdio.h>
#include <string.h>

namespace {

// Whether the n bytes at p are UTF-8 text whose control characters (C0,
// DEL and C1) are only those bTabsAndNewlines lets through. Sets *pszWhy.
bool IsText(const char* p, size_t n, bool bTabsAndNewlines, const char** pszWhy) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    if (c == 0) {
      *pszWhy = "holds a NUL byte";
      return false;
    }
    if (c < 0x20 || c == 0x7f) {
      if (bTabsAndNewlines && (c == '\t' || c == '\n')) {
        ++i;
        continue;
      }
      *pszWhy = "holds a control character";
      return false;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence and the least code point it may give, so
    // that no overlong form, surrogate or value past U+10FFFF passes.
    size_t nLength;
    unsigned cp;
    unsigned nMin;
    // The lead byte's high bits give the length and its low bits start the code point. For C3 A9,
    // cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xe0) == 0xc0) {
      nLength = 2, cp = c & 0x1f, nMin = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      nLength = 3, cp = c & 0x0f, nMin = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      nLength = 4, cp = c & 0x07, nMin = 0x10000;
    } else {
      *pszWhy = "is not UTF-8 text";
      return false;
    }
    // Must precede the loop below, which would otherwise read past the n bytes when a sequence is
    // cut short.
    if (n - i < nLength) {
      *pszWhy = "is not UTF-8 text";
      return false;
    }
    for (size_t k = 1; k < nLength; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) {
        *pszWhy = "is not UTF-8 text";
        return false;
      }
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // C0 80 decodes to 0, below nMin 0x80, and is refused here.
    if (cp < nMin || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      *pszWhy = "is not UTF-8 text";
      return false;
    }
    // C1 controls take two bytes in UTF-8 (C2 85 is U+0085), so the single-byte test above can't
    // catch them.
    if (cp >= 0x80 && cp <= 0x9f) {
      *pszWhy = "holds a control character";
      return false;
    }
    i += nLength;
  }
  return true;
}

const char* CheckLine(const char* sz, size_t nMax, const char* szTooLong) {
  if (sz == nullptr || sz[0] == '\0') return "is empty";
  const size_t n = strlen(sz);
  if (n > nMax) return szTooLong;
  const char* szWhy = nullptr;
  if (!IsText(sz, n, false, &szWhy)) return szWhy;
  return nullptr;
}

}  // namespace

const char* ProductTexts::CheckName(const char* szName) {
  static_assert(kMaxProductNameSize == 127, "the message names the limit");
  return CheckLine(szName, kMaxProductNameSize, "is longer than 127 bytes");
}

const char* ProductTexts::CheckVersion(const char* szVersion) {
  static_assert(kMaxProductVersionSize == 63, "the message names the limit");
  return CheckLine(szVersion, kMaxProductVersionSize, "is longer than 63 bytes");
}

const char* ProductTexts::CheckHelp(const char* pHelp, size_t nHelp) {
  static_assert(kMaxHelpTextSize == 65536, "the message names the limit");
  if (nHelp > kMaxHelpTextSize) return "is larger than 64 KiB (65536 bytes)";
  const char* szWhy = nullptr;
  if (!IsText(pHelp, nHelp, true, &szWhy)) return szWhy;
  return nullptr;
}

std::string ProductTexts::Make(const char* szName, const char* szVersion, const std::string& help) {
  std::string piece = szName;
  piece += '\0';
  piece += szVersion;
  piece += '\0';
  piece += help;
  piece += '\0';
  return piece;
}

int ProductTexts::Parse(const char* p, size_t n) {
  // The final NUL makes both memchr calls below succeed, so pNul is never null.
  if (p == nullptr || n == 0 || p[n - 1] != '\0') return -1;
  const char* pEnd = p + n;
  const char* szName = p;
  const char* pNul = static_cast<const char*>(memchr(szName, '\0', static_cast<size_t>(pEnd - p)));
  const char* szVersion = pNul + 1;
  // The only NUL found was the last byte: there is no version.
  if (szVersion >= pEnd) return -1;
  pNul = static_cast<const char*>(memchr(szVersion, '\0', static_cast<size_t>(pEnd - szVersion)));
  const char* szHelp = pNul + 1;
  if (szHelp >= pEnd) return -1;
  // Leaves out the closing NUL. The five bytes "a", NUL, "1", NUL, NUL give nHelp 0, an empty help
  // text, which passes.
  const size_t nHelp = static_cast<size_t>(pEnd - 1 - szHelp);
  if (CheckName(szName) != nullptr || CheckVersion(szVersion) != nullptr ||
      CheckHelp(szHelp, nHelp) != nullptr) {
    return -1;
  }
  // Set only after all checks pass, so a failed Parse keeps the earlier texts.
  m_szName = szName;
  m_szVersion = szVersion;
  m_szHelp = szHelp;
  m_nHelp = nHelp;
  return 0;
}

void ProductTexts::FormatBanner(char* szBanner) const {
  // The longest banner is 1 + 127 + 2 + 63 + 11 = 204 bytes plus the NUL.
  snprintf(szBanner, kProductBannerSize, "\n%s (%s) Installer", m_szName, m_szVersion);
}
