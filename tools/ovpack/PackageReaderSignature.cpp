// PackageReader's signature concerns: "ovpack verify --key" and the signer
// line of "ovpack info" (PackageSigner makes and checks the slot).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/Descriptor.h"
#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageReader.h"
#include "tools/ovpack/PackageSigner.h"

// The id is printed as the slot states it and no signature is computed here, hence the hint at
// verify --key. The buffer holds the 16 hexadecimal digits of an 8-byte id and the NUL.
void PackageReader::PrintSigner() const {
  char szKeyId[17];
  if (!PackageFormat::SignerKeyId(m_layout, szKeyId)) {
    printf("Signed by:             nobody (not signed)\n");
  } else {
    printf("Signed by:             key %s (verify --key checks it)\n", szKeyId);
  }
}

// The signature covers just the first kSignedRecordSize bytes of the record; the pieces are tied
// to it through the digests recorded there. CheckIntact therefore has to pass first, or a good
// signature would say nothing about the archive itself.
int PackageReader::VerifyKey(const MinisignKey& key, const std::string& keyPath) {
  int rc = CheckIntact();
  if (rc != kOvpackOk) return rc;
  if (m_layout.nVersion != kLauncherRecordVersion) {
    return Fail(kOvpackNotSigned,
                "%s is not signed: an older ovpack made it (record version %d), without room "
                "for a signature",
                m_path.c_str(), m_layout.nVersion);
  }
  // The signature is over raw bytes, so they are read from the file again; m_layout supplies only
  // the slot.
  uint8_t record[kSignedRecordSize];
  if (Descriptor::ReadAt(m_fd, reinterpret_cast<char*>(record), sizeof record,
                         m_layout.nRecordAt) != sizeof record) {
    return Fail(kOvpackFailed, "cannot read %s (%s)", m_path.c_str(), strerror(errno));
  }
  // CheckSlot fills this for kOtherKey only, so no other case may read it.
  uint8_t abOther[MinisignKey::kKeyIdSize];
  switch (PackageSigner::CheckSlot(key, record, m_layout.abSignature, abOther)) {
    case PackageSigner::kSigned:
      printf("%s: intact, signed by key %s\n", m_path.c_str(), key.KeyIdText().c_str());
      return kOvpackOk;
    case PackageSigner::kUnsigned:
      return Fail(kOvpackNotSigned, "%s is not signed", m_path.c_str());
    case PackageSigner::kOtherKey:
      return Fail(kOvpackOtherKey, "%s is signed by key %s, not by key %s of %s", m_path.c_str(),
                  MinisignKey::KeyIdText(abOther).c_str(), key.KeyIdText().c_str(),
                  keyPath.c_str());
    default:
      return Fail(kOvpackDamaged, "%s is damaged: its signature does not match its record",
                  m_path.c_str());
  }
}
