// The package's own options: what it is, whether it is whole, what it holds,
// answered by the launcher itself, without the kit and without the second
// stage.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/PackageFile.h"
#include "launcher/RunReport.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "launcher/Stage1Steps.h"
#include "launcher/UnpackCommand.h"
#include "launcher/WorkFiles.h"
#include "package/PackageFormat.h"
#include "package/sha256.h"
#include "sys/ExtractTarget.h"
#include "sys/ScopedFd.h"
#include "version/PackageInfo.h"

namespace launcher_internal {

namespace {

const char kInfo[] = "--package-info";
const char kCheck[] = "--package-check";
const char kList[] = "--package-list";
const char kExtract[] = "--package-extract";

// Statuses, those of ovpack verify.
const int kDone = 0;
const int kFailed = 1;
const int kDamaged = 3;

// What every option needs first: a record, a file that is the package and
// whole, product texts that can be used.
void CheckReadable(PackageFile& package, RunReport& report, bool bHaveLayout,
                   const char* szProductFailure) {
  if (!bHaveLayout) report.FailDamaged("its launcher record is not valid");
  if (!package.Allocated()) {
    report.Fail(ENOMEM, "cannot allocate %lld bytes", package.BufferBytes());
  }
  package.PlanChunks();
  if (package.OpenButShort()) report.SetFailStatus(kDamaged);
  package.CheckOpened(report);
  if (szProductFailure != nullptr) report.FailDamaged(szProductFailure);
}

void PrintInfo(const PackageFile& package, const ProductTexts& product) {
  const PackageLayout& layout = package.Layout();
  char szDigest[2 * kSha256Size + 1];
  printf("Product:               %s\n",
         product.Name() != nullptr ? product.Name() : PackageInfo::Name());
  // Without texts of its own the package is the kit's product, whose
  // version text names it too.
  printf("Product version:       %s\n",
         product.Version() != nullptr ? product.Version() : PackageInfo::VersionString());
  printf("Launcher:              %d bytes\n", layout.nLauncherSize);
  printf("Decompressor:          %d bytes\n", package.DecompressorSize());
  printf("Archive:               %d bytes\n", package.ArchiveSize());
  printf("Tag:                   %s\n", layout.szTag);
  printf("Decompressor SHA-256:  %s\n", OV_sha256_text(layout.abDecompressorDigest, szDigest));
  printf("Archive SHA-256:       %s\n", OV_sha256_text(layout.abArchiveDigest, szDigest));
  printf("Record version:        %d\n", layout.nVersion);
  printf("Launcher SHA-256:      %s\n", OV_sha256_text(layout.abLauncherDigest, szDigest));
  printf("Product texts:         %d bytes\n", layout.nTextsSize);
  printf("Piece table:           %d bytes (%d pieces of at most %d bytes)\n", layout.nTableSize,
         layout.nTableSize / static_cast<int>(kSha256Size), layout.nPieceSize);
  char szKeyId[17];
  if (PackageFormat::SignerKeyId(layout, szKeyId)) {
    printf("Signed by:             key %s (ovpack verify --key checks it)\n", szKeyId);
  } else {
    printf("Signed by:             nobody (not signed)\n");
  }
}

// Every piece read and checked as a run reads it, nothing written.
void CheckWhole(PackageFile& package, RunReport& report) {
  package.CheckLauncherPart(report);
  package.CheckHead(report);
  ScopedFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.valid()) report.Fail(errno, "cannot open /dev/null");
  if (package.FeedChunks(null.get(), report) != 0) report.Fail(errno, "cannot write to /dev/null");
}

// The names as the unpacking would see them: the image written and the
// work directory made as in a run, both removed again.
void List(PackageFile& package, WorkFiles& work, RunReport& report, const char* szArchiveType) {
  package.CheckHead(report);
  report.SetRemoveOnFail(true);
  LockCurrentDirectory(report);
  ShellCommand::CatchInterruptions();
  work.WriteImage(package, report);
  report.CheckInterrupted();
  work.RecreateWorkDir(report);
  UnpackCommand unpack;
  unpack.Build(report, szArchiveType, work.DecompressorCmd(), true);
  unpack.Run(package, work, report);
  report.CheckInterrupted();
  work.Remove();
}

// The user's file-creation mask, for the modes of the unpacked tree.
mode_t g_nUmask = 022;

// Of the unpacked tree (the current directory, "."): what must never be
// made from an untrusted package goes, each named; a directory keeps its
// entry without the setuid and setgid bits; modes are masked by the umask.
int SweepEntry(const char* szPath, const struct stat* st, int nFlag, struct FTW* pFtw) {
  if (pFtw->level == 0 || nFlag == FTW_SL || S_ISLNK(st->st_mode)) return 0;
  const char* szName = strncmp(szPath, "./", 2) == 0 ? szPath + 2 : szPath;
  const char* szWhy = nullptr;
  if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode)) {
    szWhy = "a device node";
  } else if (S_ISFIFO(st->st_mode)) {
    szWhy = "a FIFO";
  } else if (S_ISREG(st->st_mode) && (st->st_mode & S_ISUID) != 0) {
    szWhy = "a setuid file";
  } else if (S_ISREG(st->st_mode) && (st->st_mode & S_ISGID) != 0) {
    szWhy = "a setgid file";
  } else if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    szWhy = "neither a file, a directory nor a link";
  }
  if (szWhy != nullptr) {
    printf("\nWarning: left out %s: %s\n", szName, szWhy);
    unlink(szPath);
    return 0;
  }
  chmod(szPath, st->st_mode & 01777 & ~g_nUmask);
  return 0;
}

// Sweeps the staging directory fd, the launcher's current directory for the
// time of it. 0, or -1 (errno set).
int Sweep(int fd) {
  const int fdBack = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdBack < 0 || fchdir(fd) != 0) {
    if (fdBack >= 0) close(fdBack);
    return -1;
  }
  g_nUmask = umask(0);
  umask(g_nUmask);
  const int nWalked = nftw(".", SweepEntry, 16, FTW_PHYS);
  const int nErrno = errno;
  const int nBack = fchdir(fdBack);
  close(fdBack);
  errno = nErrno;
  return nWalked == 0 && nBack == 0 ? 0 : -1;
}

// Moves every entry of the staging directory up into the target. 0, or -1
// (errno set) with the entry in szFailed.
int MoveUp(int fdStaging, int fdTarget, char* szFailed, size_t nFailed) {
  const int fdList = openat(fdStaging, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* pDir = fdList >= 0 ? fdopendir(fdList) : nullptr;
  if (pDir == nullptr) return -1;
  int nResult = 0;
  while (const struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0) continue;
    if (renameat(fdStaging, pEntry->d_name, fdTarget, pEntry->d_name) != 0) {
      snprintf(szFailed, nFailed, "%s", pEntry->d_name);
      nResult = -1;
      break;
    }
  }
  const int nErrno = errno;
  closedir(pDir);
  errno = nErrno;
  return nResult;
}

// The checked payload into szDir, by the rules of an untrusted package:
// szDir made here (mode 0700 while it fills, then 0777 less the umask), or
// an empty directory of this user's that nobody else can write to; the
// archive unpacked as in a run, but into a directory of mode 0700 inside
// szDir, which nobody else can enter, then swept and moved up.
void Extract(PackageFile& package, WorkFiles& work, RunReport& report, const char* szArchiveType,
             const char* szDir) {
  std::string target = szDir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // Nothing is made before the record, the table, the image and the first
  // piece are known good.
  package.CheckHead(report);
  bool bMade = false;
  struct stat st;
  if (lstat(target.c_str(), &st) != 0) {
    if (mkdir(target.c_str(), 0700) != 0) report.Fail(errno, "cannot create directory %s", szDir);
    bMade = true;
    work.SetMadeTarget(target.c_str());
  } else if (!S_ISDIR(st.st_mode)) {
    report.Fail(0, "cannot extract into %s: not a directory", szDir);
  }
  ScopedFd fdTarget(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fdTarget.valid()) report.Fail(errno, "cannot read directory %s", szDir);
  if (const char* szWhy = ExtractTarget::WhyUnfit(fdTarget.get())) {
    work.SetMadeTarget(nullptr);
    report.Fail(0, "cannot extract into %s: %s", szDir,
                bMade ? "it was replaced after it was made" : szWhy);
  }
  report.SetRemoveOnFail(true);
  LockCurrentDirectory(report);
  if (mkdirat(fdTarget.get(), kStagingName, 0700) != 0) {
    report.Fail(errno, "cannot create directory %s/%s", szDir, kStagingName);
  }
  work.SetStagingParent(fdTarget.get());
  const int fdStaging =
      openat(fdTarget.get(), kStagingName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fdStaging < 0 || ExtractTarget::WhyUnfit(fdStaging) != nullptr) {
    report.Fail(errno, "cannot read directory %s/%s", szDir, kStagingName);
  }
  ShellCommand::CatchInterruptions();
  work.WriteImage(package, report);
  report.CheckInterrupted();
  work.UseWorkDir(fdStaging, report);
  UnpackCommand unpack;
  unpack.Build(report, szArchiveType, work.DecompressorCmd(), false, true);
  unpack.Run(package, work, report);
  report.CheckInterrupted();
  if (Sweep(fdStaging) != 0) report.Fail(errno, "cannot examine what was unpacked into %s", szDir);
  char szFailed[256] = {};
  if (MoveUp(fdStaging, fdTarget.get(), szFailed, sizeof szFailed) != 0) {
    report.Fail(errno, "cannot move %s into %s", szFailed, szDir);
  }
  unlinkat(fdTarget.get(), kStagingName, AT_REMOVEDIR);
  work.SetStagingParent(-1);
  work.SetMadeTarget(nullptr);
  report.SetRemoveOnFail(false);
  work.Remove();
  if (bMade) {
    const mode_t nMask = umask(0);
    umask(nMask);
    fchmod(fdTarget.get(), 0777 & ~nMask);
  }
}

}  // namespace

void AnswerPackageOption(PackageFile& package, WorkFiles& work, RunReport& report, bool bHaveLayout,
                         const char* szProductFailure, const ProductTexts& product,
                         const char* szArchiveType, int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return;
  const char* szOption = argv[1];
  if (strcmp(szOption, kInfo) != 0 && strcmp(szOption, kCheck) != 0 &&
      strcmp(szOption, kList) != 0 && strcmp(szOption, kExtract) != 0) {
    return;
  }
  // No progress dots or notices: the answer alone goes to standard output,
  // messages as a run gives them.
  report.SetSilent(true);
  report.SetStatuses(kFailed, kDamaged);
  ShellCommand::CatchBrokenPipe();
  CheckReadable(package, report, bHaveLayout, szProductFailure);
  if (strcmp(szOption, kInfo) == 0) {
    PrintInfo(package, product);
  } else if (strcmp(szOption, kCheck) == 0) {
    CheckWhole(package, report);
    printf("%s: intact\n", argv[0] != nullptr ? argv[0] : "the installer package");
  } else if (strcmp(szOption, kList) == 0) {
    List(package, work, report, szArchiveType);
  } else if (argc < 3 || argv[2] == nullptr || argv[2][0] == '\0') {
    report.Fail(0, "%s needs the directory to extract into", kExtract);
  } else {
    Extract(package, work, report, szArchiveType, argv[2]);
  }
  fflush(nullptr);
  exit(kDone);
}

}  // namespace launcher_internal
