// OpenSSL's digests as lowercase hex text, the reference that the kit's own
// MD5 and SHA-256 are checked against. Header only; its includer links
// OpenSSL's libcrypto.
#ifndef TESTS_SUPPORT_OPENSSLDIGEST_H_
#define TESTS_SUPPORT_OPENSSLDIGEST_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orvex_test {

// The digest md of the len bytes at data in hex, or "EVP failed" when
// OpenSSL gives none or one of another size than md's.
inline std::string OpenSslHexDigest(const EVP_MD* md, const uint8_t* data, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, len, digest, &n, md, nullptr) != 1 ||
      static_cast<int>(n) != EVP_MD_size(md)) {
    return "EVP failed";
  }
  std::string text;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_OPENSSLDIGEST_H_
