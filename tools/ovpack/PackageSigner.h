// PackageSigner: who made a package. Signs an installer package with a
// minisign secret key and checks the signature a package carries.
//
// A signed package carries two signatures, both in minisign's forms:
// - in its record's signature slot, the signature of the record's bytes up
//   to and including the record digest (whose digests cover every other
//   byte of the package, the launcher's own included): "Ed", the key id,
//   the Ed25519 signature of those bytes, the trusted comment and the
//   signature of signature and comment. The slot is the one part of the
//   file no digest covers, so it is filled in place. "ovpack verify --key"
//   checks it.
// - beside it, "<package>.minisig": the detached signature of the whole
//   final file, which "minisign -Vm <package> -p KEY.pub" checks alone.
// The trusted comment is fixed by the package's content and name:
// "file:<file name>\tarchive-sha256:<hex digest of the payload archive>",
// no time. Ed25519 signatures are deterministic, so the same package and key
// give the same bytes whether signed while built ("ovpack build --sign") or
// afterwards ("ovpack sign"). Only packages of the current record version
// have the slot; older ones are refused with a message to rebuild them.
// Static members only; failures print ovpack's message (Fail) and return an
// OvpackStatus.
#ifndef TOOLS_OVPACK_PACKAGESIGNER_H_
#define TOOLS_OVPACK_PACKAGESIGNER_H_

#include <stdint.h>

#include <string>

class MinisignKey;

class PackageSigner {
 public:
  PackageSigner() = delete;

  // What CheckSlot finds.
  enum { kSigned = 0, kUnsigned = 1, kOtherKey = 2, kBadSignature = 3 };

  // The trusted comment of the package file path whose payload archive has
  // the SHA-256 digest pArchiveDigest.
  static std::string TrustedComment(const std::string& path, const uint8_t* pArchiveDigest);

  // Fills the kLauncherSignatureSize bytes at pSlot with key's signature of
  // the kSignedRecordSize bytes at pRecord, with the trusted comment.
  // REQUIRES: key.HasSecret(). Returns an OvpackStatus.
  static int FillSlot(const MinisignKey& key, const uint8_t* pRecord, const std::string& comment,
                      uint8_t* pSlot);

  // Checks the slot at pSlot against the record bytes at pRecord and the
  // public key: kUnsigned for a slot of zeros, kOtherKey when it names
  // another key id (stored in pOtherKeyId, 8 bytes, when not null), kSigned
  // when both signatures are the key's, else kBadSignature (a slot that is
  // neither empty nor whole, or signatures that do not match).
  static int CheckSlot(const MinisignKey& key, const uint8_t* pRecord, const uint8_t* pSlot,
                       uint8_t* pOtherKeyId);

  // The key id the slot names, or null for an unsigned one (a slot of
  // zeros). Nothing is checked.
  static const uint8_t* SlotKeyId(const uint8_t* pSlot);

  // Signs the package file open on fd (for reading and writing; its name
  // path, its record at nRecordAt of the file): fills the slot in place and
  // makes the text of the detached signature of the whole file into
  // minisig, for WriteMinisig. REQUIRES: key.HasSecret(). A record that is
  // not a filled one of the current version is refused.
  static int SignOpenPackage(const MinisignKey& key, int fd, const std::string& path,
                             long long nRecordAt, std::string& minisig);

  // Writes text into "<path>.minisig", whole or not at all (a temporary file
  // beside it, renamed), mode 0644 masked by the umask.
  static int WriteMinisig(const std::string& path, const std::string& text);

  // "ovpack sign --key KEYFILE [--password-fd N] PACKAGE" with the arguments
  // after "sign": checks the package is whole and intact, signs it in place
  // and writes its .minisig. Returns an OvpackStatus.
  static int SignCommand(int argc, char** argv);

  // The text of "ovpack sign --help".
  static const char* HelpText();
};

#endif  // TOOLS_OVPACK_PACKAGESIGNER_H_
