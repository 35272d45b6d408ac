/*
 * Issues and checks login cookies without keeping any record of them: everything needed to check a
 * value is in the value itself, the caller's account data and the key. Init must succeed first,
 * since Make and Check do nothing useful until m_bReady is set. Both run the same Mac over the
 * same expiry text, so a value matches only if account, H(A1) and expiry are unchanged.
 */
#include "example/medserver/LoginCookie.h"

#include <sodium.h>

#include <cstring>

// The key and MAC buffers are declared with a literal 32; the build stops here if libsodium's
// sizes differ, before it could write past them.
static_assert(crypto_auth_hmacsha256_KEYBYTES == 32, "the key is 32 bytes");
static_assert(crypto_auth_hmacsha256_BYTES == 32, "the MAC is 32 bytes");

LoginCookie::LoginCookie() : m_bReady(false) { memset(m_aKey, 0, sizeof m_aKey); }

LoginCookie::~LoginCookie() { sodium_memzero(m_aKey, sizeof m_aKey); }

int LoginCookie::Init() {
  m_bReady = false;
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return -1;
  // A second Init replaces the key, and every value made before it stops matching.
  crypto_auth_hmacsha256_keygen(m_aKey);
  m_bReady = true;
  return 0;
}

void LoginCookie::Mac(const std::string& szAccount, const uint8_t aHA1[16],
                      const std::string& szExpiry, uint8_t aMac[32]) const {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, m_aKey, sizeof m_aKey);
  // The account's length first, so that no two inputs run together.
  const std::string szLength = std::to_string(szAccount.size()) + ":";
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(szLength.data()),
                                szLength.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(szAccount.data()),
                                szAccount.size());
  crypto_auth_hmacsha256_update(&state, aHA1, 16);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(szExpiry.data()),
                                szExpiry.size());
  crypto_auth_hmacsha256_final(&state, aMac);
  // The state is derived from the key, so it is wiped from the stack too.
  sodium_memzero(&state, sizeof state);
}

std::string LoginCookie::Make(const std::string& szAccount, const uint8_t aHA1[16],
                              time_t now) const {
  if (!m_bReady) return "";
  const std::string szExpiry = std::to_string(static_cast<long long>(now) + kLifetimeSeconds);
  uint8_t aMac[32];
  Mac(szAccount, aHA1, szExpiry, aMac);
  char szHex[2 * sizeof aMac + 1];
  sodium_bin2hex(szHex, sizeof szHex, aMac, sizeof aMac);
  return szExpiry + "." + szHex;
}

int LoginCookie::Check(const std::string& szValue, const std::string& szAccount,
                       const uint8_t aHA1[16], time_t now) const {
  if (!m_bReady) return 0;
  const size_t nDot = szValue.find('.');
  // At most 18 digits keeps nExpiry within a long long, so the loop below cannot overflow.
  if (nDot == std::string::npos || nDot == 0 || nDot > 18) return 0;
  const std::string szExpiry = szValue.substr(0, nDot);
  long long nExpiry = 0;
  for (char c : szExpiry) {
    if (c < '0' || c > '9') return 0;
    nExpiry = nExpiry * 10 + (c - '0');
  }
  // Only the form Make writes is taken: "007" reads as 7 and is refused. A value made at 1000
  // expires at 2593000 and is already refused in that second.
  if (szExpiry != std::to_string(nExpiry) || nExpiry <= static_cast<long long>(now)) return 0;
  uint8_t aGiven[32];
  size_t nGiven = 0;
  const std::string szHex = szValue.substr(nDot + 1);
  if (szHex.size() != 2 * sizeof aGiven ||
      sodium_hex2bin(aGiven, sizeof aGiven, szHex.data(), szHex.size(), nullptr, &nGiven,
                     nullptr) != 0 ||
      nGiven != sizeof aGiven) {
    return 0;
  }
  uint8_t aMac[32];
  Mac(szAccount, aHA1, szExpiry, aMac);
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guessed MAC was right.
  return sodium_memcmp(aMac, aGiven, sizeof aMac) == 0 ? 1 : 0;
}
