/*
 * Converts an Ed25519 key between memory and minisign's two-line text files. Reading goes from
 * ReadKeyFile, which bounds the size, through ParseKeyFile, which checks the lines and decodes the
 * base64, to ReadPublic or ReadSecret, which pick the fields apart by fixed offsets. Writing
 * builds the same byte layout and encodes it. ReadSecret and SecretKeyText mirror each other: both
 * derive a scrypt stream and XOR it over the key id, secret key and checksum. Generate or
 * ReadSecret must succeed before SecretKeyText or Sign is called, since both use m_pSecret without
 * a check.
 */
#include "tools/ovpack/MinisignKey.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tools/ovpack/KeyPassword.h"
#include "tools/ovpack/OvpackStatus.h"

// These limits are the defaults for writing a key; ReadSecret uses the ones stored in the file
// instead.
const unsigned long long MinisignKey::kScryptOpsLimit =
    crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
const size_t MinisignKey::kScryptMemLimit = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;

namespace {

const char kCommentPrefix[] = "untrusted comment: ";
// The tag "Ed", the key id and the public key: 2 + 8 + 32 = 42 bytes.
const size_t kPublicBytes = 2 + MinisignKey::kKeyIdSize + 32;
// The secret key file's fields, in their order.
const size_t kSaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
const size_t kKeynumSize = MinisignKey::kKeyIdSize + 64 + 32;  // key id, secret key, checksum
// Three two-byte tags (algorithm, key derivation, checksum) come before the salt. The offsets then
// follow as 6 for the salt, 38 for the operations limit, 46 for the memory limit and 54 for the
// 104 bytes of key data, 158 bytes in all.
const size_t kSaltAt = 6;
const size_t kOpsAt = kSaltAt + kSaltSize;
const size_t kMemAt = kOpsAt + 8;
const size_t kKeynumAt = kMemAt + 8;
const size_t kSecretBytes = kKeynumAt + kKeynumSize;
const size_t kMaxKeyFile = 64 * 1024;

// The offsets and the literal 32 and 64 in this code rely on these sizes; another size would shift
// the file's fields.
static_assert(kSaltSize == 32, "minisign's salt is 32 bytes");
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_PUBLICKEYBYTES == 32,
              "Ed25519 key sizes");

// Wiped and freed on going out of scope: bytes that held a secret.
class SecretBytes {
 public:
  // sodium_malloc needs an initialized libsodium. A failure of either leaves get() null, which
  // callers must check before use.
  explicit SecretBytes(size_t n)
      : m_p(static_cast<uint8_t*>(sodium_init() < 0 ? nullptr : sodium_malloc(n))), m_n(n) {}
  // A copy would free the same memory twice.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    if (m_p != nullptr) sodium_free(m_p);
  }
  uint8_t* get() const { return m_p; }
  size_t size() const { return m_n; }

 private:
  uint8_t* m_p;
  size_t m_n;
};

// Wipes a string's bytes (a key file's text).
void Wipe(std::string& s) {
  // clear alone would leave the characters in the string's buffer.
  if (!s.empty()) sodium_memzero(&s[0], s.size());
  s.clear();
}

uint64_t ReadLe64(const uint8_t* p) {
  uint64_t n = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one: the bytes 01 02
  // followed by six zeros give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) n = (n << 8) | p[i];
  return n;
}

void WriteLe64(uint8_t* p, uint64_t n) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
}

// The BLAKE2b-256 checksum of "Ed", key id and secret key.
void Checksum(const uint8_t* pKeyId, const uint8_t* pSecret, uint8_t* out) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 32);
  // The tag for the key derivation is not part of the sum, so a key has the same checksum whether
  // it is stored encrypted or not.
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
  crypto_generichash_update(&state, pKeyId, MinisignKey::kKeyIdSize);
  crypto_generichash_update(&state, pSecret, 64);
  crypto_generichash_final(&state, out, 32);
  // The state has taken in the secret key.
  sodium_memzero(&state, sizeof state);
}

std::string Base64(const uint8_t* p, size_t n) {
  // The length macro counts a terminating NUL, which the resize below drops: 42 bytes need 57
  // characters here and leave a string of 56.
  std::string s(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&s[0], s.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  s.resize(strlen(s.c_str()));
  return s;
}

// Reads the file at path (at most kMaxKeyFile bytes) into text. Returns an
// OvpackStatus.
int ReadKeyFile(const std::string& path, const char* szWhat, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(kOvpackFailed, "cannot read the %s %s (%s)", szWhat, path.c_str(), strerror(errno));
  }
  // The one byte beyond the limit tells a file of exactly kMaxKeyFile bytes, which is accepted,
  // from a longer one.
  text.assign(kMaxKeyFile + 1, '\0');
  size_t n = 0;
  for (;;) {
    const ssize_t got = read(fd, &text[n], text.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int nErrno = errno;
      close(fd);
      Wipe(text);
      return Fail(kOvpackFailed, "cannot read the %s %s (%s)", szWhat, path.c_str(),
                  strerror(nErrno));
    }
    // Stops at the end of the file or when the buffer is full, so read is never asked for zero
    // bytes, whose result of 0 would look like the end of the file.
    if (got == 0 || n + static_cast<size_t>(got) == text.size()) {
      n += static_cast<size_t>(got);
      break;
    }
    n += static_cast<size_t>(got);
  }
  close(fd);
  text.resize(n);
  if (n > kMaxKeyFile) {
    Wipe(text);
    return Fail(kOvpackFailed, "%s is not a minisign %s: it is too long", path.c_str(), szWhat);
  }
  return kOvpackOk;
}

}  // namespace

MinisignKey::~MinisignKey() {
  if (m_pSecret != nullptr) sodium_free(m_pSecret);
}

std::string MinisignKey::KeyIdText(const uint8_t* pKeyId) {
  // No leading zeros, as minisign prints it.
  char sz[17];
  // Sixteen digits and the NUL fill sz at most. The bytes EB C4 76 2F 48 52 20 AC print as
  // AC2052482F76C4EB, because the first byte is the lowest.
  snprintf(sz, sizeof sz, "%" PRIX64, ReadLe64(pKeyId));
  return sz;
}

int MinisignKey::Generate() {
  if (sodium_init() < 0) return Fail(kOvpackFailed, "cannot start libsodium");
  // A buffer from an earlier key is used again; the destructor frees it once.
  if (m_pSecret == nullptr) m_pSecret = static_cast<uint8_t*>(sodium_malloc(64));
  if (m_pSecret == nullptr) return Fail(kOvpackFailed, "cannot hold a secret key: out of memory");
  // The key id is random and not derived from the key, so it only labels the pair.
  randombytes_buf(m_abKeyId, sizeof m_abKeyId);
  if (crypto_sign_keypair(m_abPublic, m_pSecret) != 0) {
    return Fail(kOvpackFailed, "cannot make a key pair");
  }
  m_bPublic = true;
  return kOvpackOk;
}

int MinisignKey::ParseKeyFile(const std::string& path, const std::string& text, const char* szWhat,
                              uint8_t* out, size_t n) {
  // The second line may end without a newline, and then reaches to the end of the text. After it
  // only line ends may follow, so a file with a third line of content, such as a signature file,
  // is refused.
  const size_t nFirstEnd = text.find('\n');
  size_t nSecondEnd = nFirstEnd == std::string::npos ? nFirstEnd : text.find('\n', nFirstEnd + 1);
  if (nSecondEnd == std::string::npos) nSecondEnd = text.size();
  size_t nAfter = nSecondEnd;
  while (nAfter < text.size() && (text[nAfter] == '\n' || text[nAfter] == '\r')) ++nAfter;
  if (nFirstEnd == std::string::npos ||
      text.compare(0, strlen(kCommentPrefix), kCommentPrefix) != 0 || nAfter != text.size()) {
    return Fail(kOvpackFailed,
                "%s is not a minisign %s: it must be an \"%s\" line and one line of base64",
                path.c_str(), szWhat, kCommentPrefix);
  }
  size_t nLine = nSecondEnd - (nFirstEnd + 1);
  // nFirstEnd + nLine is the index of the line's last character, so this drops the CR of a CRLF
  // line end.
  if (nLine > 0 && text[nFirstEnd + nLine] == '\r') --nLine;
  size_t nDecoded = 0;
  const char* pEnd = nullptr;
  // Given pEnd, libsodium may stop at a character that is not base64 and still return 0. Comparing
  // pEnd with the line's end refuses such leftovers, and nDecoded refuses data that is too short;
  // data longer than n makes the call itself fail.
  if (sodium_base642bin(out, n, text.data() + nFirstEnd + 1, nLine, nullptr, &nDecoded, &pEnd,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      nDecoded != n || pEnd != text.data() + nFirstEnd + 1 + nLine) {
    return Fail(kOvpackFailed, "%s is not a minisign %s: its second line is not the base64 of one",
                path.c_str(), szWhat);
  }
  if (memcmp(out, "Ed", 2) != 0) {
    return Fail(kOvpackFailed, "%s is a key for another algorithm than Ed25519", path.c_str());
  }
  return kOvpackOk;
}

int MinisignKey::ReadPublic(const std::string& path) {
  if (sodium_init() < 0) return Fail(kOvpackFailed, "cannot start libsodium");
  std::string text;
  int rc = ReadKeyFile(path, "public key", text);
  if (rc != kOvpackOk) return rc;
  uint8_t bytes[kPublicBytes];
  rc = ParseKeyFile(path, text, "public key", bytes, sizeof bytes);
  if (rc != kOvpackOk) return rc;
  // The members change only once the whole file has parsed, so a failed read keeps what the object
  // held.
  memcpy(m_abKeyId, bytes + 2, kKeyIdSize);
  memcpy(m_abPublic, bytes + 2 + kKeyIdSize, sizeof m_abPublic);
  m_bPublic = true;
  return kOvpackOk;
}

int MinisignKey::ReadSecret(const std::string& path, KeyPassword& password) {
  if (sodium_init() < 0) return Fail(kOvpackFailed, "cannot start libsodium");
  std::string text;
  int rc = ReadKeyFile(path, "secret key", text);
  if (rc != kOvpackOk) return rc;
  SecretBytes bytes(kSecretBytes);
  if (bytes.get() == nullptr) {
    Wipe(text);
    return Fail(kOvpackFailed, "cannot hold a secret key: out of memory");
  }
  rc = ParseKeyFile(path, text, "secret key", bytes.get(), kSecretBytes);
  // Wiped before rc is checked, so a file that does not parse is wiped as well.
  Wipe(text);
  if (rc != kOvpackOk) return rc;
  uint8_t* p = bytes.get();
  const bool bEncrypted = memcmp(p + 2, "Sc", 2) == 0;
  if ((!bEncrypted && memcmp(p + 2, "\0\0", 2) != 0) || memcmp(p + 4, "B2", 2) != 0) {
    return Fail(kOvpackFailed,
                "%s is a minisign secret key of a kind ovpack does not know (key derivation "
                "\"%.2s\", checksum \"%.2s\")",
                path.c_str(), p + 2, p + 4);
  }
  uint8_t* pKeynum = p + kKeynumAt;
  if (bEncrypted) {
    const uint64_t nOps = ReadLe64(p + kOpsAt);
    const uint64_t nMem = ReadLe64(p + kMemAt);
    // Matters where size_t is narrower than 64 bits: the cast below would cut the limit down and
    // derive a different stream.
    if (nMem > SIZE_MAX) {
      return Fail(kOvpackFailed, "%s asks for more memory to open it than there can be",
                  path.c_str());
    }
    rc = password.Get(("Password for " + path + ": ").c_str(), false);
    if (rc != kOvpackOk) return rc;
    SecretBytes stream(kKeynumSize);
    if (stream.get() == nullptr)
      return Fail(kOvpackFailed, "cannot hold a secret key: out of memory");
    if (crypto_pwhash_scryptsalsa208sha256(stream.get(), kKeynumSize, password.data(),
                                           password.size(), p + kSaltAt, nOps,
                                           static_cast<size_t>(nMem)) != 0) {
      return Fail(kOvpackFailed, "cannot derive the key that opens %s (out of memory?)",
                  path.c_str());
    }
    // XOR with the same stream undoes the encryption. A wrong password gives a different stream
    // and so garbage here, which only the checksum below detects.
    for (size_t i = 0; i < kKeynumSize; ++i) pKeynum[i] ^= stream.get()[i];
  }
  uint8_t abChecksum[32];
  Checksum(pKeynum, pKeynum + kKeyIdSize, abChecksum);
  static const uint8_t kNoChecksum[32] = {};
  const uint8_t* pStored = pKeynum + kKeyIdSize + 64;
  // minisign writes no checksum into a key it does not encrypt.
  const bool bUnchecked = !bEncrypted && memcmp(pStored, kNoChecksum, 32) == 0;
  if (!bUnchecked && sodium_memcmp(abChecksum, pStored, 32) != 0) {
    return Fail(kOvpackFailed,
                bEncrypted ? "cannot open the secret key %s: wrong password, or the file is damaged"
                           : "the secret key %s is damaged: its checksum does not match",
                path.c_str());
  }
  // From here on the object takes the new key; the failures above leave its old one in place.
  if (m_pSecret == nullptr) m_pSecret = static_cast<uint8_t*>(sodium_malloc(64));
  if (m_pSecret == nullptr) return Fail(kOvpackFailed, "cannot hold a secret key: out of memory");
  memcpy(m_abKeyId, pKeynum, kKeyIdSize);
  memcpy(m_pSecret, pKeynum + kKeyIdSize, 64);
  // An Ed25519 secret key in libsodium's form contains its public key, so no public key file is
  // needed.
  crypto_sign_ed25519_sk_to_pk(m_abPublic, m_pSecret);
  m_bPublic = true;
  return kOvpackOk;
}

std::string MinisignKey::PublicKeyText() const {
  uint8_t bytes[kPublicBytes];
  memcpy(bytes, "Ed", 2);
  memcpy(bytes + 2, m_abKeyId, kKeyIdSize);
  memcpy(bytes + 2 + kKeyIdSize, m_abPublic, sizeof m_abPublic);
  return std::string(kCommentPrefix) + "minisign public key " + KeyIdText() + "\n" +
         Base64(bytes, sizeof bytes) + "\n";
}

int MinisignKey::SecretKeyText(const char* szPassword, size_t n, std::string& text,
                               unsigned long long nOpsLimit, size_t nMemLimit) const {
  SecretBytes bytes(kSecretBytes);
  if (bytes.get() == nullptr) return Fail(kOvpackFailed, "cannot hold a secret key: out of memory");
  uint8_t* p = bytes.get();
  // Without a password the salt and both limits stay zero in the file.
  memset(p, 0, kSecretBytes);
  const bool bEncrypt = szPassword != nullptr;
  // The length is given because the unencrypted tag contains NULs, at which a string copy would
  // stop.
  memcpy(p, bEncrypt ? "EdScB2" : "Ed\0\0B2", 6);
  uint8_t* pKeynum = p + kKeynumAt;
  memcpy(pKeynum, m_abKeyId, kKeyIdSize);
  memcpy(pKeynum + kKeyIdSize, m_pSecret, 64);
  // Taken over the plain key, before the XOR below covers it along with the key, so that
  // ReadSecret can compare it after decrypting.
  Checksum(m_abKeyId, m_pSecret, pKeynum + kKeyIdSize + 64);
  if (bEncrypt) {
    // A fresh salt gives a different stream each time, even for the same password. The salt and
    // limits stay outside the XORed part because ReadSecret needs them to derive the stream.
    randombytes_buf(p + kSaltAt, kSaltSize);
    WriteLe64(p + kOpsAt, nOpsLimit);
    WriteLe64(p + kMemAt, nMemLimit);
    SecretBytes stream(kKeynumSize);
    if (stream.get() == nullptr ||
        crypto_pwhash_scryptsalsa208sha256(stream.get(), kKeynumSize, szPassword, n, p + kSaltAt,
                                           nOpsLimit, nMemLimit) != 0) {
      return Fail(kOvpackFailed,
                  "cannot derive the key that encrypts the secret key (out of memory?)");
    }
    for (size_t i = 0; i < kKeynumSize; ++i) pKeynum[i] ^= stream.get()[i];
  }
  text = std::string(kCommentPrefix) +
         (bEncrypt ? "minisign encrypted secret key\n" : "minisign secret key, not encrypted\n");
  // Held in a named string so that it can be wiped; for an unencrypted key it is the secret key
  // itself.
  std::string b64 = Base64(p, kSecretBytes);
  text += b64;
  text += "\n";
  Wipe(b64);
  return kOvpackOk;
}

int MinisignKey::Sign(const void* p, size_t n, uint8_t* sig) const {
  return crypto_sign_detached(sig, nullptr, static_cast<const unsigned char*>(p), n, m_pSecret) == 0
             ? 0
             : -1;
}

bool MinisignKey::Verify(const void* p, size_t n, const uint8_t* sig) const {
  // Without a public key the answer is false, and the zeroed m_abPublic never reaches libsodium.
  return m_bPublic &&
         crypto_sign_verify_detached(sig, static_cast<const unsigned char*>(p), n, m_abPublic) == 0;
}
