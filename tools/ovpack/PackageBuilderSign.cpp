// PackageBuilder's signing: the key opened before anything is packed, so
// that a wrong password costs no packing; the package signed before it is
// renamed to the output, its .minisig written after.
#include <unistd.h>

#include "tools/ovpack/KeyPassword.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageBuilder.h"
#include "tools/ovpack/PackageSigner.h"

PackageBuilder::Parts::~Parts() = default;

int PackageBuilder::OpenSigningKey(const Options& opts, Parts& parts) {
  if (opts.signKey.empty()) return kOvpackOk;
  parts.pSigningKey.reset(new MinisignKey);
  KeyPassword password;
  password.SetFd(opts.nPasswordFd);
  return parts.pSigningKey->ReadSecret(opts.signKey, password);
}

int PackageBuilder::SignWritten(const Options& opts, Parts& parts, int fd, std::string& minisig) {
  if (parts.pSigningKey == nullptr) return kOvpackOk;
  const int rc = PackageSigner::OpenMinisig(opts.output, parts.minisigTemp);
  if (rc != kOvpackOk) return rc;
  return PackageSigner::SignOpenPackage(*parts.pSigningKey, fd, opts.output,
                                        static_cast<long long>(parts.nRecordAt), minisig);
}

int PackageBuilder::FinishSigned(const Options& opts, Parts& parts, const std::string& minisig) {
  if (parts.pSigningKey == nullptr) return kOvpackOk;
  if (PackageSigner::WriteMinisig(parts.minisigTemp, opts.output, minisig) != kOvpackOk) {
    // A signed package comes with its .minisig or not at all.
    unlink(opts.output.c_str());
    return kOvpackFailed;
  }
  return kOvpackOk;
}
