/*
 * Holds the parameter text of a Digest Authorization value and works out from it whether a login's
 * response is right. Read stores the text unparsed, and Find scans it from the start on each call.
 * NonceCountIsValid and ResponseMatches get their values through Find and return 0 when one they
 * need is missing. Read has to come first: until it has accepted a header, Find returns 0.
 */
#include "example/medserver/DigestHeader.h"

#include <strings.h>

#include <cstring>

#include "credentials/md5.h"

namespace {

const char kDigestPrefix[] = "Digest ";

std::string Md5Text(const std::string& szText) {
  char szHex[33];
  OV_md5_state state;
  OV_md5_init(&state);
  OV_md5_append(&state, reinterpret_cast<const uint8_t*>(szText.data()),
                static_cast<int32_t>(szText.size()));
  return OV_MD5End(&state, szHex);
}

}  // namespace

DigestHeader::DigestHeader() : m_bDigest(false) {}

DigestHeader::~DigestHeader() = default;

int DigestHeader::Read(const char* szHeader) {
  m_szParams.clear();
  m_bDigest = szHeader && strncmp(szHeader, kDigestPrefix, sizeof kDigestPrefix - 1) == 0;
  if (m_bDigest) m_szParams = szHeader + sizeof kDigestPrefix - 1;
  return m_bDigest ? 1 : 0;
}

int DigestHeader::Find(const char* szName, std::string* pszValue) const {
  if (!m_bDigest) return 0;
  const size_t nNameLen = strlen(szName);
  const char* p = m_szParams.c_str();
  while (*p != '\0') {
    const char* pEq = strchr(p, '=');
    if (!pEq) return 0;
    const char* pStart = pEq + 1;
    while (*pStart == ' ') ++pStart;
    const char* pEnd;   // end of the value, null: the end of the text
    const char* pNext;  // where the search for the next ',' starts
    if (*pStart != '"') {
      pEnd = strchr(pStart, ',');
      pNext = pEnd;
    } else {
      ++pStart;
      // A backslash and the character after it are stepped over together, so an escaped quote does
      // not end the value.
      pEnd = pStart;
      while (*pEnd != '\0' && *pEnd != '"') pEnd += (pEnd[0] == '\\' && pEnd[1] != '\0') ? 2 : 1;
      if (*pEnd == '\0') return 0;
      // Going on after the closing quote keeps a comma inside the value, as in uri="/a,b", from
      // being taken for a separator.
      pNext = pEnd + 1;
    }
    // The '=' must follow at exactly the name's length: a search for nc passes over nonce=, whose
    // '=' is 5 characters on, not 2.
    if (pEq == p + nNameLen && strncasecmp(p, szName, nNameLen) == 0) {
      if (!pEnd) {
        *pszValue = pStart;
      } else if (*pEnd == ',') {
        pszValue->assign(pStart, static_cast<size_t>(pEnd - pStart));
      } else {
        pszValue->clear();
        for (const char* q = pStart; q < pEnd; ++q) *pszValue += *q == '\\' ? *++q : *q;
      }
      return 1;
    }
    if (!pNext) return 0;
    p = strchr(pNext, ',');
    if (!p) return 0;
    ++p;
    while (*p == ' ') ++p;
  }
  return 0;
}

int DigestHeader::NonceCountIsValid() const {
  std::string szCount;
  if (!Find("nc", &szCount) || szCount.size() != 8) return 0;
  bool bNonZero = false;
  for (char c : szCount) {
    bool bHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!bHex) return 0;
    if (c != '0') bNonZero = true;
  }
  return bNonZero ? 1 : 0;
}

int DigestHeader::ResponseMatches(const uint8_t aHA1[16], const char* szMethod) const {
  std::string szNonce, szCount, szCnonce, szQop, szUri, szResponse;
  if (!Find("nonce", &szNonce) || !Find("nc", &szCount) || !Find("cnonce", &szCnonce) ||
      !Find("qop", &szQop) || !Find("uri", &szUri) || !Find("response", &szResponse)) {
    return 0;
  }
  char szHA1[33];
  for (int i = 0; i < 16; ++i) {
    static const char kHex[] = "0123456789abcdef";
    szHA1[2 * i] = kHex[aHA1[i] >> 4];
    szHA1[2 * i + 1] = kHex[aHA1[i] & 0x0f];
  }
  szHA1[32] = '\0';
  std::string szHA2 = Md5Text(std::string(szMethod) + ":" + szUri);
  std::string szText = std::string(szHA1) + ":" + szNonce + ":";
  // With an empty qop the hashed text is HA1:nonce:HA2, else HA1:nonce:nc:cnonce:qop:HA2. Even
  // then the header has to carry nc, cnonce and qop, or the lookups above have already returned 0.
  if (!szQop.empty()) szText += szCount + ":" + szCnonce + ":" + szQop + ":";
  return Md5Text(szText + szHA2) == szResponse ? 1 : 0;
}
