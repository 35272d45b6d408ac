/*
 * Splits the value of a Digest Authorization header into name and value pairs and answers
 * questions about them. Read comes first: it checks the scheme, empties the stored pairs and has
 * ReadParams refill them. The other public methods are const lookups over those pairs and always
 * see the header last read. ResponseMatches rebuilds the expected digest from the pairs and
 * compares it with the one the client sent.
 */
#include "example/medserver/DigestHeader.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "credentials/md5.h"

namespace {

const char kDigestScheme[] = "Digest";

std::string Md5Text(const std::string& szText) {
  char szHex[33];
  OV_md5_state state;
  OV_md5_init(&state);
  OV_md5_append(&state, reinterpret_cast<const uint8_t*>(szText.data()),
                static_cast<int32_t>(szText.size()));
  return OV_MD5End(&state, szHex);
}

// RFC 9110's tchar: the characters of a token (a scheme, a parameter name).
bool IsTokenChar(char c) {
  // strchr also finds the terminating NUL of its string, so '\0' is ruled out first; otherwise the
  // token loops would run past the end of the header.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const char* SkipBlanks(const char* p) {
  while (IsBlank(*p)) ++p;
  return p;
}

}  // namespace

DigestHeader::DigestHeader() = default;

DigestHeader::~DigestHeader() = default;

int DigestHeader::Read(const char* szHeader) {
  m_params.clear();
  if (!szHeader) return 0;
  const char* p = SkipBlanks(szHeader);
  const char* pScheme = p;
  while (IsTokenChar(*p)) ++p;
  const size_t nScheme = static_cast<size_t>(p - pScheme);
  // sizeof counts the terminator, hence the minus 1. Comparing lengths first keeps a mere prefix
  // such as "Dig" from matching.
  if (nScheme != sizeof kDigestScheme - 1 || strncasecmp(pScheme, kDigestScheme, nScheme) != 0) {
    return 0;
  }
  if (*SkipBlanks(p) == '\0') return 1;
  // A blank must part the scheme from its parameters, so "Digest,a=1" is malformed. ReadParams may
  // have stored some pairs before it failed, hence the clear.
  if (!IsBlank(*p) || ReadParams(p) != 0) {
    m_params.clear();
    return -1;
  }
  return 1;
}

int DigestHeader::ReadParams(const char* p) {
  for (;;) {
    // Empty list elements (",,") are allowed and skipped.
    while (IsBlank(*p) || *p == ',') ++p;
    if (*p == '\0') return 0;
    const char* pName = p;
    while (IsTokenChar(*p)) ++p;
    std::string szName(pName, static_cast<size_t>(p - pName));
    p = SkipBlanks(p);
    if (szName.empty() || *p != '=') return -1;
    p = SkipBlanks(p + 1);
    std::string szValue;
    // For example, a="x\"y", , b=2 stores x"y under a and 2 under b.
    if (*p == '"') {
      for (++p; *p != '"'; ++p) {
        if (*p == '\\' && p[1] != '\0') ++p;
        if (*p == '\0') return -1;  // no closing '"'
        szValue += *p;
      }
      ++p;
    } else {
      while (*p != '\0' && *p != ',' && *p != '"' && !IsBlank(*p)) szValue += *p++;
      // An unquoted value may not be empty, but a quoted "" may; that is how qop can be present
      // and empty in ResponseMatches.
      if (szValue.empty()) return -1;
    }
    p = SkipBlanks(p);
    if (*p != '\0' && *p != ',') return -1;
    // Names are stored in lower case, so nc=1, NC=2 is seen as a duplicate and keeps 1.
    for (char& c : szName) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool bSeen = false;
    for (const auto& param : m_params) bSeen = bSeen || param.first == szName;
    if (!bSeen) m_params.emplace_back(szName, szValue);
  }
}

int DigestHeader::Find(const char* szName, std::string* pszValue) const {
  for (const auto& param : m_params) {
    if (strcasecmp(param.first.c_str(), szName) == 0) {
      *pszValue = param.second;
      return 1;
    }
  }
  return 0;
}

int DigestHeader::AlgorithmIsMd5() const {
  std::string szAlgorithm;
  return !Find("algorithm", &szAlgorithm) || strcasecmp(szAlgorithm.c_str(), "MD5") == 0 ? 1 : 0;
}

int DigestHeader::NonceCountIsValid() const {
  std::string szCount;
  // The length is fixed: "00000001" passes, while "1" and "00000000" do not.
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
  // All six must be present, nc and cnonce even when an empty qop leaves them out of the digest.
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
  if (!szQop.empty()) szText += szCount + ":" + szCnonce + ":" + szQop + ":";
  return Md5Text(szText + szHA2) == szResponse ? 1 : 0;
}
