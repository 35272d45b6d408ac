// PackageBuilder's head of the package: the checks of --product-name,
// --product-version and --help-file, the texts piece made from them, the
// archive's digests and the record filled with them.
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sys/Descriptor.h"
#include "sys/ScopedFd.h"
#include "package/PackageFormat.h"
#include "package/PackageHead.h"
#include "package/PieceDigest.h"
#include "package/ProductTexts.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageBuilder.h"

namespace {

// One read takes at most 1 MiB, so memory use does not grow with the archive and a pending
// interruption is noticed between blocks.
const size_t kBlock = 1 << 20;

// The digests of the archive of nSize bytes in fd from its start: the whole
// into layout, those of its pieces into table. Returns 0, or -1 (errno set;
// EIO for an early end of file).
int DigestArchive(int fd, int nSize, PackageLayout& layout, std::string& table) {
  // The offset of fd is wherever its last user left it, and the reads below go on from there.
  if (lseek(fd, 0, SEEK_SET) < 0) return -1;
  PieceDigest digest(nSize, layout.nPieceSize);
  std::vector<char> buf(kBlock);
  // An archive of 2.5 MiB takes blocks of 1048576, 1048576 and 524288 bytes; one of 0 bytes takes
  // none and goes straight to Finish.
  for (long long left = nSize; left > 0;) {
    if (Interruption::Pending() != 0) {
      errno = EINTR;
      return -1;
    }
    const size_t n = static_cast<size_t>(std::min<long long>(left, kBlock));
    if (Descriptor::ReadAll(fd, buf.data(), n) != 0) return -1;
    digest.Append(buf.data(), n);
    left -= static_cast<long long>(n);
  }
  // FillRecord puts strerror(errno) into its message, so a failure here has to set an errno too.
  if (digest.Finish(layout.abArchiveDigest, table) != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

// Looks at the option strings only; what the help file holds is checked in LoadTexts. An empty
// value counts as not given, so "--product-name=" with the two others makes 2 and is refused.
int PackageBuilder::CheckProductOptions(const Options& opts) {
  const int nGiven = (opts.productName.empty() ? 0 : 1) + (opts.productVersion.empty() ? 0 : 1) +
                     (opts.helpFile.empty() ? 0 : 1);
  if (nGiven == 0) return kOvpackOk;
  if (nGiven != 3) {
    return Fail(kOvpackUsage,
                "build: --product-name, --product-version and --help-file go together");
  }
  struct {
    const char* szOption;
    const std::string& value;
    const char* (*pCheck)(const char*);
  } const kTexts[] = {
      {"--product-name", opts.productName, ProductTexts::CheckName},
      {"--product-version", opts.productVersion, ProductTexts::CheckVersion},
  };
  // A check gives null for a good value, else the words that finish the sentence "the value of
  // --product-name ...".
  for (const auto& t : kTexts) {
    const char* szWhy = t.pCheck(t.value.c_str());
    if (szWhy != nullptr) {
      return Fail(kOvpackUsage, "build: the value of %s %s", t.szOption, szWhy);
    }
  }
  return kOvpackOk;
}

int PackageBuilder::LoadTexts(const Options& opts, Parts& parts) {
  // CheckProductOptions passes the three options only together, so no help file means no name and
  // version either, and parts.texts stays as it is.
  if (opts.helpFile.empty()) return kOvpackOk;
  const char* szPath = opts.helpFile.c_str();
  ScopedFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return Fail(kOvpackFailed, "cannot read the help file %s (%s)", szPath, strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(kOvpackFailed, "cannot read the help file %s: not a regular file", szPath);
  }
  // A file far too large is not read at all.
  if (static_cast<unsigned long long>(st.st_size) > kMaxHelpTextSize) {
    // Called for its wording alone, with a size one byte over the limit and no data, as nothing
    // has been read yet.
    return Fail(kOvpackFailed, "the help file %s %s", szPath,
                ProductTexts::CheckHelp(nullptr, kMaxHelpTextSize + 1));
  }
  std::string help(static_cast<size_t>(st.st_size), '\0');
  // An empty file needs no read; whether an empty text will do is left to CheckHelp.
  if (!help.empty() && Descriptor::ReadAll(fd.get(), &help[0], help.size()) != 0) {
    return Fail(kOvpackFailed, "cannot read the help file %s (%s)", szPath, strerror(errno));
  }
  const char* szWhy = ProductTexts::CheckHelp(help.data(), help.size());
  if (szWhy != nullptr) return Fail(kOvpackFailed, "the help file %s %s", szPath, szWhy);
  parts.texts = ProductTexts::Make(opts.productName.c_str(), opts.productVersion.c_str(), help);
  return kOvpackOk;
}

int PackageBuilder::FillRecord(const Options& opts, Parts& parts) {
  PackageLayout layout;
  // The record keeps the size in 32 bits, so parts.nArchive must be at most 2147483647 by now.
  layout.nArchiveSize = static_cast<int32_t>(parts.nArchive);
  snprintf(layout.szTag, sizeof layout.szTag, "%s", opts.pTag->szTag);
  std::string archiveTable;
  // Must come before PackageHead::Make, which takes the digests stored here in layout and
  // archiveTable. The piece size is the one a new PackageLayout starts with; nothing here sets it.
  if (DigestArchive(parts.archive.get(), layout.nArchiveSize, layout, archiveTable) != 0) {
    return Fail(kOvpackFailed, "cannot read the payload archive %s (%s)", parts.archivePath.c_str(),
                strerror(errno));
  }
  parts.head = PackageHead::Make(parts.launcher, parts.nRecordAt, parts.texts, parts.decompressor,
                                 archiveTable, layout);
  if (parts.head.empty()) {
    return Fail(kOvpackFailed, "the pieces of the package do not fit its launcher record");
  }
  return kOvpackOk;
}
