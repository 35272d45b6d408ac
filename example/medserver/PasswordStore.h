// PasswordStore: the stored HTTP Digest secret of one user of one password
// database, read from "<database>/users/<user>".
//
// The file holds one line "<entry>;*;1": the entry is either 32 hexadecimal
// digits, the MD5 of "user:realm:password" (HTTP Digest's H(A1)), or the
// password itself, from which Load computes H(A1) for the realm. The secret is
// kept only as that 16-byte digest. Read-only after Load, so threads may share
// it.
#ifndef EXAMPLE_MEDSERVER_PASSWORDSTORE_H_
#define EXAMPLE_MEDSERVER_PASSWORDSTORE_H_

#include <stdint.h>

#include <string>

class PasswordStore {
 public:
  PasswordStore();
  PasswordStore(const PasswordStore&) = delete;
  PasswordStore& operator=(const PasswordStore&) = delete;
  ~PasswordStore();

  // Reads "<szDbDir>/users/<szUser>" and keeps the user's H(A1) for szRealm.
  // Returns 0 when the entry was usable, else -1 after printing a warning on
  // standard error (file missing or unreadable, no ";*;1" line, a user name
  // that is not a plain file name); the store then refuses every login.
  int Load(const std::string& szDbDir, const std::string& szUser, const std::string& szRealm);

  // 1 when Load found a usable entry, else 0.
  int IsUsable() const { return m_bUsable ? 1 : 0; }
  const std::string& User() const { return m_szUser; }
  const std::string& Realm() const { return m_szRealm; }
  // The 16 bytes of H(A1); meaningful only when IsUsable() is 1.
  const uint8_t* Digest() const { return m_aDigest; }

 private:
  std::string m_szUser;
  std::string m_szRealm;
  bool m_bUsable;
  uint8_t m_aDigest[16];
};

#endif  // EXAMPLE_MEDSERVER_PASSWORDSTORE_H_
