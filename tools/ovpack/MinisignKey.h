// MinisignKey: an Ed25519 key in minisign's file formats, over libsodium.
//
// A public key file is two lines: "untrusted comment: <text>" and the base64
// of "Ed", the 8-byte key id and the 32-byte public key. A secret key file
// has the same two lines around the base64 of "Ed", the key derivation ("Sc"
// for scrypt, two NULs for none), "B2", a 32-byte salt, scrypt's operations
// and memory limits (64-bit little-endian), then 104 bytes: the key id, the
// 64-byte Ed25519 secret key and the BLAKE2b-256 checksum of "Ed", key id
// and secret key. Encrypted, those 104 bytes are XORed with as many bytes of
// scrypt (crypto_pwhash_scryptsalsa208sha256) of the password and the salt.
// The key id is shown as minisign shows it: its bytes as a little-endian
// 64-bit number in upper-case hexadecimal digits, without leading zeros.
//
// The secret key lives in memory that libsodium wipes on release; it is
// never printed. Every failing operation prints ovpack's message (Fail) and
// returns an OvpackStatus; kOvpackOk is 0.
#ifndef TOOLS_OVPACK_MINISIGNKEY_H_
#define TOOLS_OVPACK_MINISIGNKEY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class KeyPassword;

class MinisignKey {
 public:
  static constexpr size_t kKeyIdSize = 8;
  static constexpr size_t kSignatureSize = 64;
  // minisign's scrypt limits for a new encrypted key (libsodium's
  // "sensitive" ones: 1 GiB of memory, seconds of work).
  static const unsigned long long kScryptOpsLimit;
  static const size_t kScryptMemLimit;

  MinisignKey() = default;
  MinisignKey(const MinisignKey&) = delete;
  MinisignKey& operator=(const MinisignKey&) = delete;
  // Wipes and frees the secret key.
  ~MinisignKey();

  // Makes a new key pair with a random key id. Returns an OvpackStatus.
  int Generate();

  // Reads the public key file at path (nothing of a secret key is kept).
  // Returns an OvpackStatus; the message names path and what is wrong.
  int ReadPublic(const std::string& path);

  // Reads the secret key file at path; when it is encrypted, asks password
  // for the password (KeyPassword::Get) and opens it. A wrong password shows
  // as a checksum that does not match. Returns an OvpackStatus.
  int ReadSecret(const std::string& path, KeyPassword& password);

  // The public key file's text, its comment naming the key id.
  std::string PublicKeyText() const;

  // The secret key file's text: encrypted with the n bytes of szPassword and
  // scrypt's limits (minisign's by default) and a fresh salt, or, when
  // szPassword is null, not encrypted. REQUIRES: HasSecret(). Returns an
  // OvpackStatus; text is then the caller's to wipe.
  int SecretKeyText(const char* szPassword, size_t n, std::string& text,
                    unsigned long long nOpsLimit = kScryptOpsLimit,
                    size_t nMemLimit = kScryptMemLimit) const;

  bool HasPublic() const { return m_bPublic; }
  bool HasSecret() const { return m_pSecret != nullptr; }

  // The key id's 8 bytes, and the id as text ("AC2052482F76C4EB").
  const uint8_t* keyId() const { return m_abKeyId; }
  std::string KeyIdText() const { return KeyIdText(m_abKeyId); }
  static std::string KeyIdText(const uint8_t* pKeyId);

  // Signs the n bytes at p (Ed25519 over them as they are) into sig.
  // REQUIRES: HasSecret(). Returns 0, or -1 when libsodium fails.
  int Sign(const void* p, size_t n, uint8_t* sig) const;

  // True when sig (kSignatureSize bytes) is this public key's Ed25519
  // signature of the n bytes at p.
  bool Verify(const void* p, size_t n, const uint8_t* sig) const;

 private:
  // Parses the two lines of a key file read from path into the n bytes of
  // out. Returns an OvpackStatus.
  static int ParseKeyFile(const std::string& path, const std::string& text, const char* szWhat,
                          uint8_t* out, size_t n);

  uint8_t m_abKeyId[kKeyIdSize] = {};
  uint8_t m_abPublic[32] = {};
  bool m_bPublic = false;
  uint8_t* m_pSecret = nullptr;  // 64 bytes, sodium_malloc'ed
};

#endif  // TOOLS_OVPACK_MINISIGNKEY_H_
