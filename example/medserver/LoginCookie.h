// LoginCookie: the cookie the sample server sets on a right login, by which
// a client that logged in before is known again (and checked at once,
// whatever others at its address do).
//
// A value is "<expiry>.<mac>": the expiry in seconds since the epoch and the
// HMAC-SHA-256 (libsodium), in hexadecimal, of the account ("user@realm"),
// the account's stored H(A1) and the expiry, under a key drawn at random
// when the server starts and kept in memory only. So no one can make a
// value the server takes without the key, a value is good for its own
// account only, until it expires, while the password stays the same and
// the server runs; it holds no secret of the account. Not thread-safe
// while Init runs; Make and Check may then be called from any thread.
#ifndef EXAMPLE_MEDSERVER_LOGINCOOKIE_H_
#define EXAMPLE_MEDSERVER_LOGINCOOKIE_H_

#include <stdint.h>
#include <time.h>

#include <string>

class LoginCookie {
 public:
  // How long a value stays good, in seconds (30 days).
  static constexpr long kLifetimeSeconds = 30L * 24 * 3600;

  LoginCookie();
  LoginCookie(const LoginCookie&) = delete;
  LoginCookie& operator=(const LoginCookie&) = delete;
  // Wipes the key.
  ~LoginCookie();

  // Draws the key. Returns 0, or -1 when no random bytes can be had (then
  // Make gives "" and Check takes nothing).
  int Init();

  // The value for szAccount with stored H(A1) aHA1, made at now (seconds
  // since the epoch): good until now + kLifetimeSeconds.
  std::string Make(const std::string& szAccount, const uint8_t aHA1[16], time_t now) const;

  // 1 when szValue is a value Make gave for szAccount and aHA1 that has not
  // expired at now, else 0.
  int Check(const std::string& szValue, const std::string& szAccount, const uint8_t aHA1[16],
            time_t now) const;

 private:
  // The MAC of szAccount, aHA1 and szExpiry into aMac (32 bytes).
  void Mac(const std::string& szAccount, const uint8_t aHA1[16], const std::string& szExpiry,
           uint8_t aMac[32]) const;

  uint8_t m_aKey[32];
  bool m_bReady;
};

#endif  // EXAMPLE_MEDSERVER_LOGINCOOKIE_H_
