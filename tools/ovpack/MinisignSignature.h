// MinisignSignature: detached signatures in minisign's format, the form that
// "minisign -Vm FILE -p KEY.pub" checks.
//
// Four lines: "untrusted comment: <text>"; the base64 of "ED", the signer's
// key id and the Ed25519 signature of the BLAKE2b-512 digest of the file;
// "trusted comment: <text>"; the base64 of the Ed25519 signature of that
// file signature followed by the trusted comment's text. Ed25519 signatures
// are deterministic, so the same file, key and comments give the same bytes.
// Static members only; failures print ovpack's message (Fail) and return an
// OvpackStatus (kOvpackOk is 0).
#ifndef TOOLS_OVPACK_MINISIGNSIGNATURE_H_
#define TOOLS_OVPACK_MINISIGNSIGNATURE_H_

#include <stdint.h>

#include <string>

class MinisignKey;

class MinisignSignature {
 public:
  static constexpr size_t kDigestSize = 64;  // BLAKE2b-512
  // The longest trusted comment minisign reads back.
  static constexpr size_t kMaxTrustedComment = 1024;

  MinisignSignature() = delete;

  // The BLAKE2b-512 digest of the file open on fd, read from its start
  // (pread; the descriptor's offset stays). Returns 0, or -1 (errno set;
  // EINTR once an interruption is pending).
  static int HashFile(int fd, uint8_t* digest);

  // The signature text of the file open on fd (named path in messages) by
  // key, with the two comments (single lines, the trusted one at most
  // kMaxTrustedComment bytes). REQUIRES: key.HasSecret(). Returns an
  // OvpackStatus.
  static int Make(const MinisignKey& key, int fd, const std::string& path,
                  const std::string& untrustedComment, const std::string& trustedComment,
                  std::string& text);
};

#endif  // TOOLS_OVPACK_MINISIGNSIGNATURE_H_
