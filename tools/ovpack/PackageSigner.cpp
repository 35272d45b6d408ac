/*
 * Fills and checks the signature slot of a package's record, and carries out "ovpack sign". The
 * slot holds two signatures: one over the record's bytes before the slot, and one over that
 * signature and the trusted comment. SignCommand checks the package, makes a temporary file for
 * the detached signature, has SignOpenPackage write the slot, and then renames the finished file
 * into place. The slot has to be on disk before the detached signature is made, since that one
 * covers the whole file. FillSlot and CheckSlot must agree on the slot's layout and padding to the
 * byte.
 */
#include "tools/ovpack/PackageSigner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sys/Descriptor.h"
#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"
#include "package/sha256.h"
#include "tools/ovpack/KeyCommand.h"
#include "tools/ovpack/KeyPassword.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/MinisignSignature.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageReader.h"
#include "tools/ovpack/TempPath.h"

namespace {

const char kSignHelp[] =
    "Usage: ovpack sign --key KEYFILE [--password-fd N] PACKAGE\n"
    "\n"
    "Signs an installer package in place with the minisign secret key KEYFILE:\n"
    "fills the signature slot of its record and writes the detached signature\n"
    "PACKAGE.minisig of the whole file beside it, the same bytes as \"ovpack\n"
    "build --sign\" gives. The package must be whole and intact and of the\n"
    "current record version (rebuild an older one).\n"
    "\n"
    "  --key KEYFILE    the secret key (required)\n"
    "  --password-fd N  read an encrypted key's password from descriptor N (up to\n"
    "                   a newline); else it comes from the environment variable\n"
    "                   OVPACK_KEY_PASSWORD, else it is asked on the terminal\n";

// The slot is handled as raw bytes at these offsets, so a change to LauncherSignature moves both
// the writing and the checking.
const size_t kAlgorithmAt = offsetof(LauncherSignature, abAlgorithm);
const size_t kKeyIdAt = offsetof(LauncherSignature, abKeyId);
const size_t kSignatureAt = offsetof(LauncherSignature, abSignature);
const size_t kCommentAt = offsetof(LauncherSignature, szTrustedComment);
const size_t kGlobalAt = offsetof(LauncherSignature, abGlobalSignature);

// "out/setup.run" gives "setup.run"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The signature and the comment, which the second signature covers.
std::string GlobalBytes(const uint8_t* pSlot) {
  // Signing and checking both build their bytes here, so they cannot drift apart. The length is
  // bounded because a slot from a file need not hold a NUL.
  const char* szComment = reinterpret_cast<const char*>(pSlot + kCommentAt);
  return std::string(reinterpret_cast<const char*>(pSlot + kSignatureAt),
                     MinisignKey::kSignatureSize) +
         std::string(szComment, strnlen(szComment, kTrustedCommentSize));
}

}  // namespace

const char* PackageSigner::HelpText() { return kSignHelp; }

// Depends on the file name and the archive digest alone, with no time in it, so the same package
// and name give the same comment. The digest takes 64 hexadecimal digits; a long file name can
// thus make the comment too large for FillSlot.
std::string PackageSigner::TrustedComment(const std::string& path, const uint8_t* pArchiveDigest) {
  char szDigest[2 * kSha256Size + 1];
  return "file:" + BaseName(path) + "\tarchive-sha256:" + OV_sha256_text(pArchiveDigest, szDigest);
}

// Signs the kSignedRecordSize bytes at pRecord into pSlot. When a signature fails, the slot is
// left half filled, so the caller must not write it out.
int PackageSigner::FillSlot(const MinisignKey& key, const uint8_t* pRecord,
                            const std::string& comment, uint8_t* pSlot) {
  // A comment of exactly kTrustedCommentSize is refused too, as one NUL must remain to end it. A
  // line break would split the comment's line in the minisign text, and a NUL would cut it short
  // in GlobalBytes. Nothing in the slot has changed yet at this point.
  if (comment.size() >= kTrustedCommentSize || comment.find_first_of("\r\n") != std::string::npos ||
      comment.find('\0') != std::string::npos) {
    return Fail(kOvpackFailed, "cannot sign: the trusted comment \"%s\" does not fit the package",
                comment.c_str());
  }
  // Supplies the padding after the comment and the zeros of the reserved bytes, both of which
  // CheckSlot insists on.
  memset(pSlot, 0, kLauncherSignatureSize);
  // In minisign "Ed" marks a signature over the message itself; "ED" would mean one over its hash.
  memcpy(pSlot + kAlgorithmAt, "Ed", 2);
  memcpy(pSlot + kKeyIdAt, key.keyId(), MinisignKey::kKeyIdSize);
  memcpy(pSlot + kCommentAt, comment.data(), comment.size());
  if (key.Sign(pRecord, kSignedRecordSize, pSlot + kSignatureAt) != 0) {
    return Fail(kOvpackFailed, "cannot sign the package's record");
  }
  // Has to follow the first signature, whose bytes are part of what the second one covers.
  const std::string global = GlobalBytes(pSlot);
  if (key.Sign(global.data(), global.size(), pSlot + kGlobalAt) != 0) {
    return Fail(kOvpackFailed, "cannot sign the package's record");
  }
  return kOvpackOk;
}

// A slot counts as unsigned only when every byte is zero, not merely its key id. The result points
// into pSlot and is valid no longer than it.
const uint8_t* PackageSigner::SlotKeyId(const uint8_t* pSlot) {
  for (size_t i = 0; i < kLauncherSignatureSize; ++i) {
    if (pSlot[i] != 0) return pSlot + kKeyIdAt;
  }
  return nullptr;
}

// Goes from cheap to costly: empty slot, form, key id, then the signatures. A slot naming another
// key is reported as kOtherKey without its signatures being checked, since that key is not at
// hand. pOtherKeyId may be null and is written in that case only.
int PackageSigner::CheckSlot(const MinisignKey& key, const uint8_t* pRecord, const uint8_t* pSlot,
                             uint8_t* pOtherKeyId) {
  if (SlotKeyId(pSlot) == nullptr) return kUnsigned;
  static const uint8_t kZeros[kLauncherSignatureSize] = {};
  const size_t nReservedAt = offsetof(LauncherSignature, abReserved);
  const char* szComment = reinterpret_cast<const char*>(pSlot + kCommentAt);
  // A length of kTrustedCommentSize means that no NUL was found, which counts as a bad slot.
  const size_t nComment = strnlen(szComment, kTrustedCommentSize);
  // The comment is NUL-padded to its end and nothing follows the signatures.
  if (memcmp(pSlot + kAlgorithmAt, "Ed", 2) != 0 || nComment == kTrustedCommentSize ||
      memcmp(szComment + nComment, kZeros, kTrustedCommentSize - nComment) != 0 ||
      memcmp(pSlot + nReservedAt, kZeros, kLauncherSignatureSize - nReservedAt) != 0) {
    return kBadSignature;
  }
  if (memcmp(pSlot + kKeyIdAt, key.keyId(), MinisignKey::kKeyIdSize) != 0) {
    if (pOtherKeyId != nullptr) memcpy(pOtherKeyId, pSlot + kKeyIdAt, MinisignKey::kKeyIdSize);
    return kOtherKey;
  }
  const std::string global = GlobalBytes(pSlot);
  // Both must hold: the first ties the key to the record, the second ties the comment to the
  // first.
  if (!key.Verify(pRecord, kSignedRecordSize, pSlot + kSignatureAt) ||
      !key.Verify(global.data(), global.size(), pSlot + kGlobalAt)) {
    return kBadSignature;
  }
  return kSigned;
}

// Needs fd open for reading and writing. Once the slot is written, a later failure leaves the new
// bytes in the file; putting the old ones back is up to the caller, as SignCommand does.
int PackageSigner::SignOpenPackage(const MinisignKey& key, int fd, const std::string& path,
                                   long long nRecordAt, std::string& minisig) {
  uint8_t record[kLauncherRecordSize];
  if (Descriptor::ReadAt(fd, reinterpret_cast<char*>(record), sizeof record, nRecordAt) !=
      sizeof record) {
    return Fail(kOvpackFailed, "cannot read %s (%s)", path.c_str(), strerror(errno));
  }
  // The record is parsed afresh from fd, because an older version has no room for the slot and
  // writing there would overwrite other bytes.
  PackageLayout layout;
  if (PackageFormat::ParseRecord(record, sizeof record, layout) != PackageFormat::kFilledRecord ||
      layout.nVersion != kLauncherRecordVersion) {
    return Fail(kOvpackFailed, "cannot sign %s: its record is not one of version %d", path.c_str(),
                kLauncherRecordVersion);
  }
  const std::string comment = TrustedComment(path, layout.abArchiveDigest);
  // The slot starts where the signed bytes end, so filling it does not alter what is being signed.
  uint8_t* pSlot = record + kSignedRecordSize;
  int rc = FillSlot(key, record, comment, pSlot);
  if (rc != kOvpackOk) return rc;
  const long long nSlotAt = nRecordAt + static_cast<long long>(kSignedRecordSize);
  // Only the slot is written, never the signed bytes. This comes before MinisignSignature::Make,
  // which works on the same fd and has to find the new slot in the file.
  if (pwrite(fd, pSlot, kLauncherSignatureSize, static_cast<off_t>(nSlotAt)) !=
          static_cast<ssize_t>(kLauncherSignatureSize) ||
      fsync(fd) != 0) {
    return Fail(kOvpackFailed, "cannot write %s (%s)", path.c_str(), strerror(errno));
  }
  return MinisignSignature::Make(key, fd, path, "signature of " + BaseName(path) + " by ovpack",
                                 comment, minisig);
}

// The temporary file goes into the target's own directory, so that the later rename stays within
// one file system. For "out/a.run" that is "out", with names starting ".a.run.minisig.ovpack-".
int PackageSigner::OpenMinisig(const std::string& path, TempPath& temp) {
  const std::string target = path + ".minisig";
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  return temp.MakeFile(dir, "." + BaseName(target) + ".ovpack-") < 0 ? kOvpackFailed : kOvpackOk;
}

int PackageSigner::WriteMinisig(TempPath& temp, const std::string& path, const std::string& text) {
  const std::string target = path + ".minisig";
  // The umask can be read only by setting it, so it is put back at once. With a umask of 027 the
  // file gets mode 0640.
  const mode_t mask = umask(0);
  umask(mask);
  bool bOk = Descriptor::WriteAll(temp.fd(), text.data(), text.size()) == 0 &&
             fchmod(temp.fd(), 0644 & ~mask) == 0 && fsync(temp.fd()) == 0;
  // Kept because Close may change errno; the first error is the one reported.
  int e = errno;
  if (temp.Close() != 0 && bOk) {
    bOk = false;
    e = errno;
  }
  // The target appears under its name only when complete and synced. If bOk is false, rename is
  // not tried and e holds the reason; otherwise errno comes from rename.
  if (!bOk || rename(temp.path().c_str(), target.c_str()) != 0) {
    return Fail(kOvpackFailed, "cannot write %s (%s)", target.c_str(), strerror(bOk ? errno : e));
  }
  // Called only after the rename; on the earlier return the file is still temp's to deal with.
  temp.Keep();
  return kOvpackOk;
}

namespace {

// The arguments of sign. Returns kOvpackOk, or kOvpackUsage with the
// message printed.
int ParseSignArgs(int argc, char** argv, std::string& keyPath, std::string& package, int& nFd) {
  // Starts at 0, so argv must hold only what follows the command's name. A repeated --key replaces
  // the one before, while a second package is an error.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested first so that argv[++i] below cannot run past the end.
    if ((arg == "--key" || arg == "--password-fd") && i + 1 >= argc) {
      return Fail(kOvpackUsage, "sign: %s needs a value", arg.c_str());
    }
    if (arg == "--key") {
      keyPath = argv[++i];
    } else if (arg == "--password-fd") {
      if (KeyCommand::ParsePasswordFd("sign", argv[++i], nFd) != kOvpackOk) return kOvpackUsage;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Fail(kOvpackUsage, "sign: unknown argument %s (see ovpack sign --help)", arg.c_str());
    } else if (package.empty()) {
      package = arg;
    } else {
      return Fail(kOvpackUsage, "sign: give one PACKAGE");
    }
  }
  if (keyPath.empty()) return Fail(kOvpackUsage, "sign: --key KEYFILE is required");
  if (package.empty()) return Fail(kOvpackUsage, "sign: give the PACKAGE to sign");
  return kOvpackOk;
}

}  // namespace

int PackageSigner::SignCommand(int argc, char** argv) {
  std::string keyPath;
  std::string package;
  int nFd = -1;
  if (ParseSignArgs(argc, argv, keyPath, package, nFd) != kOvpackOk) return kOvpackUsage;

  // Stays alive to the end: its layout, read before any change, holds the old slot needed for
  // putting it back.
  PackageReader reader;
  int rc = reader.Open(package);
  if (rc != kOvpackOk) return rc;
  if (reader.layout().nVersion != kLauncherRecordVersion) {
    return Fail(kOvpackFailed,
                "%s was made by an older ovpack (record version %d) and has no room for a "
                "signature: rebuild it with this one (ovpack build --sign)",
                package.c_str(), reader.layout().nVersion);
  }
  MinisignKey key;
  KeyPassword password;
  password.SetFd(nFd);
  rc = key.ReadSecret(keyPath, password);
  if (rc != kOvpackOk) return rc;
  // The signature vouches for the recorded digests only, so the contents must be shown to match
  // them before signing.
  rc = reader.CheckIntact();
  if (rc != kOvpackOk) return rc;
  // Everything that may fail for want of room or rights comes before the
  // package changes; should the signing fail after all, the slot gets its
  // old bytes back.
  TempPath minisigTemp;
  rc = OpenMinisig(package, minisigTemp);
  if (rc != kOvpackOk) return rc;
  const int fd = open(package.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(kOvpackFailed, "cannot write %s (%s)", package.c_str(), strerror(errno));
  std::string minisig;
  rc = SignOpenPackage(key, fd, package, reader.layout().nRecordAt, minisig);
  if (rc == kOvpackOk) rc = WriteMinisig(minisigTemp, package, minisig);
  // Runs after any failure of the two steps above, even one before the slot was written; then it
  // just writes the same bytes again. If this fails too, there is only a warning and rc keeps the
  // first error.
  if (rc != kOvpackOk &&
      pwrite(fd, reader.layout().abSignature, kLauncherSignatureSize,
             static_cast<off_t>(reader.layout().nRecordAt + kSignedRecordSize)) !=
          static_cast<ssize_t>(kLauncherSignatureSize)) {
    Warn("the old signature slot of %s could not be put back (%s)", package.c_str(),
         strerror(errno));
  }
  // A failed close turns success into failure but does not replace an earlier error.
  if (close(fd) != 0 && rc == kOvpackOk) {
    rc = Fail(kOvpackFailed, "cannot write %s (%s)", package.c_str(), strerror(errno));
  }
  if (rc == kOvpackOk) {
    printf("%s: signed by key %s; %s.minisig written\n", package.c_str(), key.KeyIdText().c_str(),
           package.c_str());
  }
  return rc;
}
