// The package's own options: what it is, whether it is whole, what it holds,
// answered by the launcher itself, without the kit and without the second
// stage.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Descriptor.h"
#include "launcher/Extraction.h"
#include "launcher/ShellCommand.h"
#include "package/PackageFormat.h"
#include "package/sha256.h"
#include "version/PackageInfo.h"

namespace {

const char kInfo[] = "--package-info";
const char kCheck[] = "--package-check";
const char kList[] = "--package-list";

// Statuses, those of ovpack verify.
const int kDone = 0;
const int kFailed = 1;
const int kDamaged = 3;

// The launcher part of the file, its record read as zeros, against the
// digest the record holds.
void CheckLauncherPart(Extraction& x) {
  const PackageLayout& layout = *x.pLayout;
  OV_sha256_state state;
  OV_sha256_init(&state);
  for (long long nAt = 0; nAt < layout.nLauncherSize;) {
    const size_t n =
        static_cast<size_t>(std::min<long long>(kFeedBufferSize, layout.nLauncherSize - nAt));
    if (Descriptor::ReadAt(x.nPackageFd, x.pFeed, n, nAt) != n) {
      x.FailDamaged("its launcher cannot be read whole");
    }
    PackageFormat::BlankRecord(x.pFeed, n, nAt, layout.nRecordAt);
    OV_sha256_append(&state, x.pFeed, n);
    nAt += static_cast<long long>(n);
  }
  uint8_t digest[kSha256Size];
  OV_sha256_finish(&state, digest);
  if (memcmp(digest, layout.abLauncherDigest, kSha256Size) != 0) {
    x.FailDamaged("its launcher does not match the SHA-256 digest recorded in it");
  }
}

// What every option needs first: a record, a file that is the package and
// whole, product texts that can be used.
void CheckReadable(Extraction& x, bool bHaveLayout, const char* szProductFailure) {
  if (!bHaveLayout) x.FailDamaged("its launcher record is not valid");
  if (!BuffersAllocated(x)) x.Fail(ENOMEM, "cannot allocate %lld bytes", BufferBytes(x));
  Stage1::PlanChunks(x.nArchiveSize, x.nArchiveSize, x.nChunkSize, x.nChunks, x.nLastChunk);
  if (x.nPackageFd >= 0 && !PackageWhole(x)) x.nFailStatus = kDamaged;
  CheckOpened(x);
  if (szProductFailure != nullptr) x.FailDamaged(szProductFailure);
}

void PrintInfo(const Extraction& x, const ProductTexts& product) {
  const PackageLayout& layout = *x.pLayout;
  char szDigest[2 * kSha256Size + 1];
  printf("Product:               %s\n",
         product.Name() != nullptr ? product.Name() : PackageInfo::Name());
  // Without texts of its own the package is the kit's product, whose
  // version text names it too.
  printf("Product version:       %s\n",
         product.Version() != nullptr ? product.Version() : PackageInfo::VersionString());
  printf("Launcher:              %d bytes\n", layout.nLauncherSize);
  printf("Decompressor:          %d bytes\n", x.nDecompressorSize);
  printf("Archive:               %d bytes\n", x.nArchiveSize);
  printf("Tag:                   %s\n", layout.szTag);
  printf("Decompressor SHA-256:  %s\n", OV_sha256_text(layout.abDecompressorDigest, szDigest));
  printf("Archive SHA-256:       %s\n", OV_sha256_text(layout.abArchiveDigest, szDigest));
  printf("Record version:        %d\n", layout.nVersion);
  printf("Launcher SHA-256:      %s\n", OV_sha256_text(layout.abLauncherDigest, szDigest));
  printf("Product texts:         %d bytes\n", layout.nTextsSize);
  printf("Piece table:           %d bytes (%d pieces of at most %d bytes)\n", layout.nTableSize,
         layout.nTableSize / static_cast<int>(kSha256Size), layout.nPieceSize);
}

// Every piece read and checked as a run reads it, nothing written.
void CheckWhole(Extraction& x) {
  CheckLauncherPart(x);
  CheckHead(x);
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) x.Fail(errno, "cannot open /dev/null");
  if (FeedChunks(x, fd) != 0) x.Fail(errno, "cannot write to /dev/null");
  close(fd);
}

// The names as the unpacking would see them: the image written and the
// work directory made as in a run, both removed again.
void List(Extraction& x, const char* szArchiveType) {
  CheckHead(x);
  x.bRemoveOnFail = true;
  LockCurrentDirectory(x);
  ShellCommand::CatchInterruptions();
  WriteImage(x);
  x.CheckInterrupted();
  RecreateWorkDir(x);
  BuildCommand(x, szArchiveType, true);
  Unpack(x);
  x.CheckInterrupted();
  x.RemoveWork();
}

}  // namespace

void AnswerPackageOption(Extraction& x, bool bHaveLayout, const char* szProductFailure,
                         const ProductTexts& product, const char* szArchiveType, int argc,
                         char** argv) {
  if (argc < 2 || argv[1] == nullptr) return;
  const char* szOption = argv[1];
  if (strcmp(szOption, kInfo) != 0 && strcmp(szOption, kCheck) != 0 &&
      strcmp(szOption, kList) != 0) {
    return;
  }
  // No progress dots or notices: the answer alone goes to standard output,
  // messages as a run gives them.
  x.bSilent = true;
  x.nFailStatus = kFailed;
  x.nDamagedStatus = kDamaged;
  ShellCommand::CatchBrokenPipe();
  CheckReadable(x, bHaveLayout, szProductFailure);
  if (strcmp(szOption, kInfo) == 0) {
    PrintInfo(x, product);
  } else if (strcmp(szOption, kCheck) == 0) {
    CheckWhole(x);
    printf("%s: intact\n", argv[0] != nullptr ? argv[0] : "the installer package");
  } else {
    List(x, szArchiveType);
  }
  fflush(nullptr);
  exit(kDone);
}
