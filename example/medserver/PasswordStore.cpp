/*
 * Reads one user's password entry from a database directory and reduces it to the H(A1) digest
 * that login checks need. Load checks the user name, reads the first line of the file, strips the
 * fixed tail, then either decodes the entry as a digest or hashes it as a password. m_bUsable is
 * set only at the very end, so every early return leaves the store unusable.
 */
#include "example/medserver/PasswordStore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "credentials/md5.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0 and the 16 bytes when szText is exactly 32 hexadecimal digits, else -1.
int ParseHexDigest(const std::string& szText, uint8_t* pDigest) {
  // The length check comes first, so the loop can index 32 characters without running past the
  // text.
  if (szText.size() != 32) return -1;
  for (size_t i = 0; i < 16; ++i) {
    int nHi = HexValue(szText[2 * i]);
    int nLo = HexValue(szText[2 * i + 1]);
    if (nHi < 0 || nLo < 0) return -1;
    pDigest[i] = static_cast<uint8_t>(nHi * 16 + nLo);
  }
  return 0;
}

}  // namespace

PasswordStore::PasswordStore() : m_bUsable(false), m_aDigest{} {}

PasswordStore::~PasswordStore() = default;

int PasswordStore::Load(const std::string& szDbDir, const std::string& szUser,
                        const std::string& szRealm) {
  // Set before any check, so User and Realm give the names asked for even when loading fails.
  m_szUser = szUser;
  m_szRealm = szRealm;
  m_bUsable = false;
  // A user name with a slash or a dot-name would read some other file than
  // this database's own entry.
  if (szUser.empty() || szUser == "." || szUser == ".." || szUser.find('/') != std::string::npos) {
    fprintf(stderr,
            "medserver: warning: user name \"%s\" is not a plain file name; "
            "logins to realm %s are refused\n",
            szUser.c_str(), szRealm.c_str());
    return -1;
  }
  std::string szPath = szDbDir + "/users/" + szUser;
  FILE* pFile = fopen(szPath.c_str(), "r");
  if (!pFile) {
    fprintf(stderr,
            "medserver: warning: cannot read password entry %s (%s); "
            "logins to realm %s are refused\n",
            szPath.c_str(), strerror(errno), szRealm.c_str());
    return -1;
  }
  char* szBuf = nullptr;
  size_t nCap = 0;
  // getline returns -1 for an empty file or a read error. The line then stays empty and fails the
  // tail check below; the buffer is freed in either case.
  ssize_t nLen = getline(&szBuf, &nCap, pFile);
  std::string szLine;
  if (nLen > 0) szLine.assign(szBuf, static_cast<size_t>(nLen));
  free(szBuf);
  fclose(pFile);

  while (!szLine.empty() && (szLine.back() == '\n' || szLine.back() == '\r')) szLine.pop_back();
  static const char kTail[] = ";*;1";
  // Leaves out the terminating null, giving 5. A line of just the tail has no entry and is
  // refused, while "ab;c;*;1" yields "ab;c".
  const size_t nTail = sizeof kTail - 1;
  // The entry is everything before the fixed tail, so that a plain password
  // may itself hold a ';'.
  if (szLine.size() <= nTail || szLine.compare(szLine.size() - nTail, nTail, kTail) != 0) {
    fprintf(stderr,
            "medserver: warning: password entry %s is not an \"<entry>;*;1\" line; "
            "logins to realm %s are refused\n",
            szPath.c_str(), szRealm.c_str());
    return -1;
  }
  std::string szEntry = szLine.substr(0, szLine.size() - nTail);
  // Anything but exactly 32 hex digits is taken as a password. The parse may have written some
  // bytes before it failed, but the hash below overwrites all 16. A password that itself looks
  // like 32 hex digits is read as a digest.
  if (ParseHexDigest(szEntry, m_aDigest) != 0) {
    std::string szA1 = szUser + ":" + szRealm + ":" + szEntry;
    OV_md5_state state;
    OV_md5_init(&state);
    OV_md5_append(&state, reinterpret_cast<const uint8_t*>(szA1.data()),
                  static_cast<int32_t>(szA1.size()));
    OV_md5_finish(m_aDigest, &state);
  }
  m_bUsable = true;
  return 0;
}
