#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sys/Descriptor.h"
#include "launcher/Extraction.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "package/PackageFormat.h"

namespace {

const char kArchiver[] = "tar";
const char kArchiverFlags[] = "xf";
// The listing: tar's names, and those of the zip image (an unzip) one a line.
const char kArchiverListFlags[] = "tf";
const char kZipListArgs[] = " -Z1";
// An unpacking for someone to look at: no owner comes from the archive,
// modes are masked by the umask; unzip says only what goes wrong.
const char kArchiverUntrustedFlags[] = "--no-same-owner --no-same-permissions -xf";
const char kZipQuietArgs[] = " -q";

// The unpack commands report the status of each step on descriptor 3
// (ShellCommand::kReportFd) as "<step> <status>": step 1 is the
// decompressing one, step 2 tar. The shell's own status would tell only of
// the last command of a pipeline, and tar may accept a stream cut short at
// a header boundary. The shell runs inside the work directory, which it
// enters by its descriptor (ShellCommand::Start), never by its name: no name
// in the start directory, renamed or replaced, leads tar elsewhere, and
// nothing runs when the directory cannot be entered.
const char kPipeTemplate[] = "{ %s%s; echo \"1 $?\" >&3; } | { %s %s -; echo \"2 $?\" >&3; }";
// The zip command removes the zip file after the unzip step. Silent, the
// unzip step's listing goes nowhere (its errors still show), as tar lists
// nothing.
const char kZipTemplate[] = "%s%s %s%s; echo \"1 $?\" >&3; rm -f %s\n";
// Without /proc the image runs by this link to it in the work directory,
// relative to the shell's directory there.
const char kImageInWorkDir[] = "./xxextract.tmp";
const char kNoListing[] = " >/dev/null";

// What the report of the unpack command and the shell's own status say:
// 0 when every step succeeded (a warning status of the decompressing step
// counts as success), else -1 with the failed step and how it ended in
// szWhy.
int Examine(const Extraction& x, const char* szReport, int nShellStatus, char* szWhy, size_t nWhy) {
  int anStatus[3] = {-1, -1, -1};  // by step; -1: not reported
  for (const char* p = szReport; *p != '\0';) {
    int nStep = 0, nStatus = 0;
    if (sscanf(p, "%d %d", &nStep, &nStatus) == 2 && (nStep == 1 || nStep == 2)) {
      anStatus[nStep] = nStatus;
    }
    const char* pEnd = strchr(p, '\n');
    if (pEnd == nullptr) break;
    p = pEnd + 1;
  }
  const int nSteps = x.pTag->bPipe ? 2 : 1;
  for (int nStep = 1; nStep <= nSteps; ++nStep) {
    const int s = anStatus[nStep];
    if (s == 0 || (nStep == 1 && s == x.pTag->nWarningStatus && s != 0)) continue;
    const char* szStep = nStep == 1 ? x.pTag->szStepName : kArchiver;
    if (s < 0) break;  // the shell did not get that far
    // The shell gives 128 + N for a command that signal N ended.
    if (s > 128 && s < 128 + 65) {
      snprintf(szWhy, nWhy, "%s was ended by signal %d (%s)", szStep, s - 128, strsignal(s - 128));
    } else {
      snprintf(szWhy, nWhy, "%s ended with exit status %d", szStep, s);
    }
    return -1;
  }
  bool bAllReported = true;
  for (int nStep = 1; nStep <= nSteps; ++nStep) bAllReported = bAllReported && anStatus[nStep] >= 0;
  if (bAllReported) return 0;
  if (nShellStatus == -1) {
    snprintf(szWhy, nWhy, "the unpack command could not be waited for (%s)", strerror(errno));
  } else if (WIFSIGNALED(nShellStatus)) {
    snprintf(szWhy, nWhy, "the unpack command was ended by signal %d (%s)", WTERMSIG(nShellStatus),
             strsignal(WTERMSIG(nShellStatus)));
  } else {
    snprintf(szWhy, nWhy, "the unpack command ended with exit status %d",
             WIFEXITED(nShellStatus) ? WEXITSTATUS(nShellStatus) : nShellStatus);
  }
  return -1;
}

// The lowest descriptor number for the image: above standard input and the
// report descriptor, which the commands get at their numbers.
const int kImageFdBase = 10;

// A machine's name for messages.
const char* MachineName(unsigned nMachine, unsigned char nClass, char* szName, size_t nName) {
  if (nMachine == EM_386 && nClass == ELFCLASS32) return "Intel 80386";
  if (nMachine == EM_X86_64 && nClass == ELFCLASS64) return "x86-64";
  if (nMachine == EM_X86_64 && nClass == ELFCLASS32) return "x86-64 in 32-bit mode (x32)";
  snprintf(szName, nName, "the machine number %u (%s)", nMachine,
           nClass == ELFCLASS64 ? "64-bit" : "32-bit");
  return szName;
}

// The interpreter (dynamic loader) that the ELF image of class Ehdr/Phdr
// at p (n bytes) names, or "" when it names none; nullptr when its program
// headers lie outside the image.
template <typename Ehdr, typename Phdr>
const char* ImageInterpreter(const char* p, size_t n, char* szPath, size_t nPath) {
  Ehdr header;
  if (n < sizeof header) return nullptr;
  memcpy(&header, p, sizeof header);
  szPath[0] = '\0';
  // Each offset is checked alone first, so that no sum can wrap around.
  if (header.e_phnum != 0 && header.e_phoff > n) return nullptr;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const unsigned long long at =
        header.e_phoff + static_cast<unsigned long long>(i) * sizeof(Phdr);
    if (header.e_phentsize != sizeof(Phdr) || at + sizeof(Phdr) > n) return nullptr;
    Phdr program;
    memcpy(&program, p + at, sizeof program);
    if (program.p_type != PT_INTERP) continue;
    if (program.p_offset > n || program.p_filesz == 0 || program.p_filesz >= nPath ||
        program.p_offset + static_cast<unsigned long long>(program.p_filesz) > n) {
      return nullptr;
    }
    memcpy(szPath, p + program.p_offset, program.p_filesz);
    szPath[program.p_filesz] = '\0';
    break;
  }
  return szPath;
}

// A decompressor image that is a program this machine cannot run would
// fail in the shell as a missing file (its loader is missing) or be tried
// as a script. It runs when it is for the launcher's own machine, or for
// x86-64 on an x86-64 kernel, and when the loader it names is there.
// Images that are no ELF file (scripts) go through.
void CheckImageMachine(Extraction& x) {
  const char* p = x.pImageHead;
  const size_t n = static_cast<size_t>(x.nImageHead);
  if (n < sizeof(Elf32_Ehdr) || memcmp(p, ELFMAG, SELFMAG) != 0) return;
  const unsigned char nClass = static_cast<unsigned char>(p[EI_CLASS]);
  const bool bLittle = p[EI_DATA] == ELFDATA2LSB;
  // e_machine lies at the same offset in both classes.
  const unsigned char* pMachine =
      reinterpret_cast<const unsigned char*>(p) + offsetof(Elf32_Ehdr, e_machine);
  const unsigned nMachine =
      bLittle ? pMachine[0] | pMachine[1] << 8 : pMachine[0] << 8 | pMachine[1];
#if defined(__x86_64__)
  const unsigned nOwnMachine = EM_X86_64;
  const unsigned char nOwnClass = ELFCLASS64;
#elif defined(__i386__)
  const unsigned nOwnMachine = EM_386;
  const unsigned char nOwnClass = ELFCLASS32;
#else
#error "the launcher is built for x86-64 or Intel 80386"
#endif
  struct utsname uts;
  const bool bKernel64 = uname(&uts) == 0 && strcmp(uts.machine, "x86_64") == 0;
  const bool bRunnable = bLittle && ((nMachine == nOwnMachine && nClass == nOwnClass) ||
                                     (nMachine == EM_386 && nClass == ELFCLASS32 && bKernel64) ||
                                     (nMachine == EM_X86_64 && nClass == ELFCLASS64 && bKernel64));
  char szTheirs[64], szOurs[64];
  const char* szTheirMachine =
      bLittle ? MachineName(nMachine, nClass, szTheirs, sizeof szTheirs) : "a big-endian machine";
  if (!bRunnable) {
    x.Fail(0,
           "the decompressor image cannot run on this machine: it is a program for %s, and this "
           "installer package is for %s",
           szTheirMachine, MachineName(nOwnMachine, nOwnClass, szOurs, sizeof szOurs));
  }
  char szLoader[kTextSize];
  const char* szInterpreter =
      nClass == ELFCLASS64
          ? ImageInterpreter<Elf64_Ehdr, Elf64_Phdr>(p, n, szLoader, sizeof szLoader)
          : ImageInterpreter<Elf32_Ehdr, Elf32_Phdr>(p, n, szLoader, sizeof szLoader);
  if (szInterpreter == nullptr) {
    x.Fail(0, "the decompressor image cannot run on this machine: its program headers are damaged");
  }
  if (szInterpreter[0] != '\0' && access(szInterpreter, X_OK) != 0) {
    x.Fail(errno,
           "the decompressor image cannot run on this machine: it is a program for %s that needs "
           "%s",
           szTheirMachine, szInterpreter);
  }
}

// The installer package works in the directory it was started from; when
// that cannot be written to, the message says which directory it is.
void FailUnwritable(Extraction& x, int nErrno, const char* szWhat) {
  char szCurrentDir[kTextSize];
  if (getcwd(szCurrentDir, sizeof szCurrentDir) == nullptr) snprintf(szCurrentDir, 2, ".");
  x.Fail(nErrno,
         "cannot create %s in %s: the installer package unpacks into the directory it is started "
         "from, which must be writable",
         szWhat, szCurrentDir);
}

bool Unwritable(int nErrno) { return nErrno == EACCES || nErrno == EPERM || nErrno == EROFS; }

}  // namespace

// "xxextract.tmp", mode 0755, and the decompressor command that runs it:
// not by its name, which another user who can write to the directory could
// give to a file of theirs between the write and the run, but through a
// read-only descriptor of the very file written (/proc/self/fd/<n>), which
// the commands inherit.
void WriteImage(Extraction& x) {
  if (x.nDecompressorSize == 0) return;
  CheckImageMachine(x);
  // Whatever lies at the name goes first, a planted link included; the
  // image is then created only where nothing is, and never through a link.
  unlink(kExtractTmp);
  const int fd = open(kExtractTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0 && Unwritable(errno)) FailUnwritable(x, errno, kExtractTmp);
  if (fd < 0) x.Fail(errno, "cannot create %s", kExtractTmp);
  x.bImageWritten = true;
  struct stat stWritten;
  if (CopyImage(x, fd) != 0 || fchmod(fd, 0755) != 0 || fstat(fd, &stWritten) != 0 ||
      close(fd) != 0) {
    x.Fail(errno, "cannot write %s", kExtractTmp);
  }

  // A program open for writing cannot be run: the image is opened anew for
  // reading, and it must be the file just written.
  const int fdRead = open(kExtractTmp, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fdRead < 0 || fstat(fdRead, &st) != 0) x.Fail(errno, "cannot open %s", kExtractTmp);
  if (st.st_dev != stWritten.st_dev || st.st_ino != stWritten.st_ino) {
    x.Fail(0, "%s was replaced by another file after it was written; nothing of it was run",
           kExtractTmp);
  }
  const int fdImage = fcntl(fdRead, F_DUPFD_CLOEXEC, kImageFdBase);
  if (fdImage < 0) x.Fail(errno, "cannot open %s", kExtractTmp);
  close(fdRead);
  ShellCommand::PassToCommands(fdImage);
  snprintf(x.szDecompressorCmd, sizeof x.szDecompressorCmd, "/proc/self/fd/%d", fdImage);
  if (access(x.szDecompressorCmd, X_OK) == 0) return;

  // Without /proc (a bare chroot) the image runs by a name that only this
  // user can change: a link to it in the work directory, made and checked
  // there once the directory is held (LinkImageIntoWorkDir).
  x.nImageFd = fdImage;
  x.bImageInWorkDir = true;
  snprintf(x.szDecompressorCmd, sizeof x.szDecompressorCmd, "%s", kImageInWorkDir);
}

namespace {

// True when the directory fd holds nothing but "." and "..".
bool IsEmptyDir(int fd) {
  const int fdList = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* pDir = fdList >= 0 ? fdopendir(fdList) : nullptr;
  if (pDir == nullptr) {
    if (fdList >= 0) close(fdList);
    return false;
  }
  bool bEmpty = true;
  while (const struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) bEmpty = false;
  }
  closedir(pDir);
  return bEmpty;
}

// The link goes once the unpacking is over, unless the archive put a file
// of its own under that name.
void UnlinkImageFromWorkDir(Extraction& x) {
  struct stat stImage, stLinked;
  if (fstat(x.nImageFd, &stImage) == 0 &&
      fstatat(x.nWorkDirFd, kExtractTmp, &stLinked, AT_SYMLINK_NOFOLLOW) == 0 &&
      stLinked.st_dev == stImage.st_dev && stLinked.st_ino == stImage.st_ino) {
    unlinkat(x.nWorkDirFd, kExtractTmp, 0);
  }
}

}  // namespace

// The image's link in the work directory, made by its name in the start
// directory and then compared with the file written: a file put under that
// name meanwhile is never run.
void LinkImageIntoWorkDir(Extraction& x) {
  struct stat stImage, stLinked;
  if (fstat(x.nImageFd, &stImage) != 0) x.Fail(errno, "cannot open %s", kExtractTmp);
  if (linkat(AT_FDCWD, kExtractTmp, x.nWorkDirFd, kExtractTmp, 0) != 0) {
    x.Fail(errno, "cannot link %s into %s", kExtractTmp, g_szTmpDir);
  }
  if (fstatat(x.nWorkDirFd, kExtractTmp, &stLinked, AT_SYMLINK_NOFOLLOW) != 0 ||
      stLinked.st_dev != stImage.st_dev || stLinked.st_ino != stImage.st_ino) {
    unlinkat(x.nWorkDirFd, kExtractTmp, 0);
    x.Fail(0, "%s was replaced by another file after it was written; nothing of it was run",
           kExtractTmp);
  }
}

// The directory is made by its name, then opened without following a link
// and held by its descriptor from then on; what the descriptor holds must
// be what this run made: a directory of this user's alone, empty. Another
// user who can rename in the start directory can then move the name, but
// not what the unpacking and the second stage use.
void RecreateWorkDir(Extraction& x) {
  char szCmd[kTextSize];
  snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
  x.bWorkDirTouched = true;
  if (ShellCommand::Run(szCmd) == -1) {
    // Its result is not examined: mkdir below tells whether the way is free.
  }
  x.CheckInterrupted();
  if (mkdir(g_szTmpDir, 0700) != 0) {
    if (Unwritable(errno)) FailUnwritable(x, errno, g_szTmpDir);
    x.pStage1->Bail(-1, "\nError: mkdir failed");
  }
  const int fd = open(g_szTmpDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      !IsEmptyDir(fd)) {
    x.Fail(0,
           "%s was replaced by another directory after it was made; nothing was unpacked. "
           "Another user can rename files in this directory: start the installer package from a "
           "directory of your own",
           g_szTmpDir);
  }
  x.nWorkDirFd = fd;
  if (fchmod(fd, 0700) != 0) x.pStage1->Bail(-1, "\nError: chmod failed");
  if (x.bImageInWorkDir) LinkImageIntoWorkDir(x);
}

// The unpack command for the archive type tag, or the listing one.
void BuildCommand(Extraction& x, const char* szArchiveType, bool bList, bool bUntrusted) {
  x.pTag = PackageFormat::FindTag(szArchiveType);
  if (x.pTag == nullptr) x.pStage1->Bail(-1, "\nError: Internal error -- unknown archive type\n");
  int nFitted;
  if (x.pTag->bPipe) {
    const char* szStep =
        x.pTag->szSystemUnpack != nullptr ? x.pTag->szSystemUnpack : x.szDecompressorCmd;
    const char* szArgs = x.pTag->szSystemUnpack != nullptr ? "" : x.pTag->szImageArgs;
    nFitted =
        snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kPipeTemplate, szStep, szArgs, kArchiver,
                 bList        ? kArchiverListFlags
                 : bUntrusted ? kArchiverUntrustedFlags
                              : kArchiverFlags);
  } else if (bList) {
    nFitted = snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kZipTemplate, x.szDecompressorCmd,
                       kZipListArgs, kZipName, "", kZipName);
  } else if (bUntrusted) {
    nFitted = snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kZipTemplate, x.szDecompressorCmd,
                       kZipQuietArgs, kZipName, "", kZipName);
  } else {
    nFitted = snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kZipTemplate, x.szDecompressorCmd,
                       x.pTag->szImageArgs, kZipName, x.bSilent ? kNoListing : "", kZipName);
  }
  if (nFitted < 0 || nFitted >= static_cast<int>(sizeof x.szUnpackCmd)) {
    x.Fail(0, "the path of the current directory is too long");
  }
}

namespace {

// Reads into szReport (nSize bytes, NUL-terminated) what the unpack command
// left on the report pipe fd, and closes fd.
void ReadReport(int fd, char* szReport, size_t nSize) {
  ssize_t n;
  do {
    n = read(fd, szReport, nSize - 1);
  } while (n < 0 && errno == EINTR);
  szReport[n > 0 ? n : 0] = '\0';
  close(fd);
}

}  // namespace

// Feeds the archive into the unpack command (or the zip file it then
// unpacks), waits for the command and ends the run through Fail when a step
// failed.
void Unpack(Extraction& x) {
  int report[2];
  if (pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
    x.Fail(errno, "cannot start the unpack command");
  }
  int nWriteErrno = 0;
  int nShellStatus;
  pid_t nCommand = 0;
  char szWhy[2 * kTextSize];
  bool bFailed = false;
  if (x.pTag->bPipe) {
    int sink[2];
    if (pipe2(sink, O_CLOEXEC) != 0) x.Fail(errno, "cannot start the unpack command");
    nCommand = ShellCommand::Start(x.szUnpackCmd, sink[0], report[1], x.nWorkDirFd);
    if (nCommand < 0) x.Fail(errno, "cannot start the unpack command");
    close(sink[0]);
    nWriteErrno = FeedChunks(x, sink[1]);
    close(sink[1]);
    nShellStatus = ShellCommand::Wait(nCommand);
  } else {
    char szZipPath[kTextSize];
    snprintf(szZipPath, sizeof szZipPath, "%s/%s", g_szTmpDir, kZipName);
    const int fd =
        openat(x.nWorkDirFd, kZipName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) x.Fail(errno, "cannot create %s", szZipPath);
    nWriteErrno = FeedChunks(x, fd);
    if (close(fd) != 0 && nWriteErrno == 0) nWriteErrno = errno;
    x.CheckInterrupted();
    if (nWriteErrno != 0) {
      bFailed = true;
      snprintf(szWhy, sizeof szWhy, "cannot write %s (%s)", szZipPath, strerror(nWriteErrno));
      nShellStatus = 0;
    } else {
      x.Say("\nDecompressing files... (please wait)\n");
      nCommand = ShellCommand::Start(x.szUnpackCmd, -1, report[1], x.nWorkDirFd);
      if (nCommand < 0) x.Fail(errno, "cannot start the unpack command");
      nShellStatus = ShellCommand::Wait(nCommand);
    }
  }
  close(report[1]);
  x.CheckInterrupted();

  char szReport[256];
  ReadReport(report[0], szReport, sizeof szReport);

  // A decompressor that stops reading early is judged by its own status;
  // any other failed write spoils the unpacking.
  if (!bFailed && nWriteErrno != 0 && nWriteErrno != EPIPE) {
    bFailed = true;
    snprintf(szWhy, sizeof szWhy, "cannot write into the unpack command (%s)",
             strerror(nWriteErrno));
  }
  if (!bFailed && Examine(x, szReport, nShellStatus, szWhy, sizeof szWhy) != 0) bFailed = true;
  if (x.bImageWritten) unlink(kExtractTmp);
  if (x.bImageInWorkDir) UnlinkImageFromWorkDir(x);
  if (bFailed) x.Fail(0, "unpacking the payload archive failed: %s", szWhy);
}
