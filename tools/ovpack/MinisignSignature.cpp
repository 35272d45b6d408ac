/*
 * Makes the text of a minisign signature for an open file. HashFile reduces the content to a
 * digest in chunks, so the file need not fit in memory, and Make signs that digest, then signs the
 * result together with the trusted comment. The key must already hold its secret half.
 */
#include "tools/ovpack/MinisignSignature.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/OvpackStatus.h"

namespace {

std::string Base64(const uint8_t* p, size_t n) {
  // The size includes a NUL that the resize removes: 74 bytes take 101 characters here and leave
  // 100.
  std::string s(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&s[0], s.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  s.resize(strlen(s.c_str()));
  return s;
}

}  // namespace

int MinisignSignature::HashFile(int fd, uint8_t* digest) {
  if (sodium_init() < 0) return -1;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kDigestSize);
  std::vector<unsigned char> buf(1 << 20);
  for (off_t at = 0;;) {
    // Checked before each chunk, so a retry after EINTR comes back here and a pending interruption
    // ends the loop.
    if (Interruption::Pending() != 0) {
      errno = EINTR;
      return -1;
    }
    // pread starts at offset 0 and leaves the descriptor's own position unchanged.
    const ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
    at += n;
  }
  crypto_generichash_final(&state, digest, kDigestSize);
  return 0;
}

int MinisignSignature::Make(const MinisignKey& key, int fd, const std::string& path,
                            const std::string& untrustedComment, const std::string& trustedComment,
                            std::string& text) {
  // A line break inside a comment would add lines to the four-line text built below.
  if (trustedComment.size() > kMaxTrustedComment ||
      trustedComment.find_first_of("\r\n") != std::string::npos ||
      untrustedComment.find_first_of("\r\n") != std::string::npos) {
    return Fail(kOvpackFailed, "cannot sign %s: a comment is more than one line or too long",
                path.c_str());
  }
  uint8_t digest[kDigestSize];
  if (HashFile(fd, digest) != 0) {
    return Fail(kOvpackFailed, "cannot read %s (%s)", path.c_str(), strerror(errno));
  }
  uint8_t sig[2 + MinisignKey::kKeyIdSize + MinisignKey::kSignatureSize];
  // "ED", unlike the "Ed" of key files, marks a signature over the file's hash.
  memcpy(sig, "ED", 2);
  memcpy(sig + 2, key.keyId(), MinisignKey::kKeyIdSize);
  uint8_t* pSignature = sig + 2 + MinisignKey::kKeyIdSize;
  if (key.Sign(digest, sizeof digest, pSignature) != 0) {
    return Fail(kOvpackFailed, "cannot sign %s", path.c_str());
  }
  // The trusted comment is bound to the file's signature by a second one.
  std::string global(reinterpret_cast<const char*>(pSignature), MinisignKey::kSignatureSize);
  // The untrusted comment is in neither signature.
  global += trustedComment;
  uint8_t globalSig[MinisignKey::kSignatureSize];
  if (key.Sign(global.data(), global.size(), globalSig) != 0) {
    return Fail(kOvpackFailed, "cannot sign %s", path.c_str());
  }
  text = "untrusted comment: " + untrustedComment + "\n" + Base64(sig, sizeof sig) +
         "\ntrusted comment: " + trustedComment + "\n" + Base64(globalSig, sizeof globalSig) + "\n";
  return kOvpackOk;
}
