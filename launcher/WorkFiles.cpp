#include "launcher/WorkFiles.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "launcher/PackageFile.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"

namespace launcher_internal {

namespace {

// Without /proc the image runs by this link to it in the work directory,
// relative to the shell's directory there.
const char kImageInWorkDir[] = "./xxextract.tmp";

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
void CheckImageMachine(const PackageFile& package, RunReport& report) {
  const char* p = package.ImageHead();
  const size_t n = static_cast<size_t>(package.ImageHeadSize());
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
    report.Fail(0,
                "the decompressor image cannot run on this machine: it is a program for %s, and "
                "this installer package is for %s",
                szTheirMachine, MachineName(nOwnMachine, nOwnClass, szOurs, sizeof szOurs));
  }
  char szLoader[kTextSize];
  const char* szInterpreter =
      nClass == ELFCLASS64
          ? ImageInterpreter<Elf64_Ehdr, Elf64_Phdr>(p, n, szLoader, sizeof szLoader)
          : ImageInterpreter<Elf32_Ehdr, Elf32_Phdr>(p, n, szLoader, sizeof szLoader);
  if (szInterpreter == nullptr) {
    report.Fail(0,
                "the decompressor image cannot run on this machine: its program headers are "
                "damaged");
  }
  if (szInterpreter[0] != '\0' && access(szInterpreter, X_OK) != 0) {
    report.Fail(errno,
                "the decompressor image cannot run on this machine: it is a program for %s that "
                "needs %s",
                szTheirMachine, szInterpreter);
  }
}

// The installer package works in the directory it was started from; when
// that cannot be written to, the message says which directory it is.
[[noreturn]] void FailUnwritable(RunReport& report, int nErrno, const char* szWhat) {
  char szCurrentDir[kTextSize];
  if (getcwd(szCurrentDir, sizeof szCurrentDir) == nullptr) snprintf(szCurrentDir, 2, ".");
  report.Fail(nErrno,
              "cannot create %s in %s: the installer package unpacks into the directory it is "
              "started from, which must be writable",
              szWhat, szCurrentDir);
}

bool Unwritable(int nErrno) { return nErrno == EACCES || nErrno == EPERM || nErrno == EROFS; }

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

}  // namespace

WorkFiles::WorkFiles()
    : m_bImageWritten(false),
      m_bImageInWorkDir(false),
      m_bWorkDirTouched(false),
      m_nStagingParentFd(-1),
      m_szMadeTarget(),
      m_szDecompressorCmd() {}

WorkFiles::~WorkFiles() {}

// "xxextract.tmp", mode 0755, and the decompressor command that runs it:
// not by its name, which another user who can write to the directory could
// give to a file of theirs between the write and the run, but through a
// read-only descriptor of the very file written (/proc/self/fd/<n>), which
// the commands inherit.
void WorkFiles::WriteImage(PackageFile& package, RunReport& report) {
  if (package.DecompressorSize() == 0) return;
  CheckImageMachine(package, report);
  // Whatever lies at the name goes first, a planted link included; the
  // image is then created only where nothing is, and never through a link.
  unlink(kExtractTmp);
  ScopedFd written(open(kExtractTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!written.valid() && Unwritable(errno)) FailUnwritable(report, errno, kExtractTmp);
  if (!written.valid()) report.Fail(errno, "cannot create %s", kExtractTmp);
  m_bImageWritten = true;
  struct stat stWritten;
  if (package.CopyImage(written.get(), report) != 0 || fchmod(written.get(), 0755) != 0 ||
      fstat(written.get(), &stWritten) != 0 || written.Close() != 0) {
    report.Fail(errno, "cannot write %s", kExtractTmp);
  }

  // A program open for writing cannot be run: the image is opened anew for
  // reading, and it must be the file just written.
  ScopedFd read(open(kExtractTmp, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!read.valid() || fstat(read.get(), &st) != 0)
    report.Fail(errno, "cannot open %s", kExtractTmp);
  if (st.st_dev != stWritten.st_dev || st.st_ino != stWritten.st_ino) {
    report.Fail(0, "%s was replaced by another file after it was written; nothing of it was run",
                kExtractTmp);
  }
  m_image.Reset(fcntl(read.get(), F_DUPFD_CLOEXEC, kImageFdBase));
  if (!m_image.valid()) report.Fail(errno, "cannot open %s", kExtractTmp);
  read.Close();
  ShellCommand::PassToCommands(m_image.get());
  snprintf(m_szDecompressorCmd, sizeof m_szDecompressorCmd, "/proc/self/fd/%d", m_image.get());
  if (access(m_szDecompressorCmd, X_OK) == 0) return;

  // Without /proc (a bare chroot) the image runs by a name that only this
  // user can change: a link to it in the work directory, made and checked
  // there once the directory is held (LinkImageIntoWorkDir).
  m_bImageInWorkDir = true;
  snprintf(m_szDecompressorCmd, sizeof m_szDecompressorCmd, "%s", kImageInWorkDir);
}

// The image's link in the work directory, made by its name in the start
// directory and then compared with the file written: a file put under that
// name meanwhile is never run.
void WorkFiles::LinkImageIntoWorkDir(RunReport& report) {
  struct stat stImage, stLinked;
  if (fstat(m_image.get(), &stImage) != 0) report.Fail(errno, "cannot open %s", kExtractTmp);
  if (linkat(AT_FDCWD, kExtractTmp, m_workDir.get(), kExtractTmp, 0) != 0) {
    report.Fail(errno, "cannot link %s into %s", kExtractTmp, g_szTmpDir);
  }
  if (fstatat(m_workDir.get(), kExtractTmp, &stLinked, AT_SYMLINK_NOFOLLOW) != 0 ||
      stLinked.st_dev != stImage.st_dev || stLinked.st_ino != stImage.st_ino) {
    unlinkat(m_workDir.get(), kExtractTmp, 0);
    report.Fail(0, "%s was replaced by another file after it was written; nothing of it was run",
                kExtractTmp);
  }
}

// The directory is made by its name, then opened without following a link
// and held by its descriptor from then on; what the descriptor holds must
// be what this run made: a directory of this user's alone, empty. Another
// user who can rename in the start directory can then move the name, but
// not what the unpacking and the second stage use.
void WorkFiles::RecreateWorkDir(RunReport& report) {
  char szCmd[kTextSize];
  snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
  m_bWorkDirTouched = true;
  if (ShellCommand::Run(szCmd) == -1) {
    // Its result is not examined: mkdir below tells whether the way is free.
  }
  report.CheckInterrupted();
  if (mkdir(g_szTmpDir, 0700) != 0) {
    if (Unwritable(errno)) FailUnwritable(report, errno, g_szTmpDir);
    report.Bail(-1, "\nError: mkdir failed");
  }
  ScopedFd dir(open(g_szTmpDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir.valid() || fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid() || !IsEmptyDir(dir.get())) {
    report.Fail(0,
                "%s was replaced by another directory after it was made; nothing was unpacked. "
                "Another user can rename files in this directory: start the installer package "
                "from a directory of your own",
                g_szTmpDir);
  }
  m_workDir = std::move(dir);
  if (fchmod(m_workDir.get(), 0700) != 0) report.Bail(-1, "\nError: chmod failed");
  if (m_bImageInWorkDir) LinkImageIntoWorkDir(report);
}

void WorkFiles::UseWorkDir(int fd, RunReport& report) {
  m_workDir.Reset(fd);
  if (m_bImageInWorkDir) LinkImageIntoWorkDir(report);
}

void WorkFiles::SetMadeTarget(const char* szPath) {
  m_szMadeTarget[0] = '\0';
  if (szPath != nullptr && strlen(szPath) < sizeof m_szMadeTarget) {
    snprintf(m_szMadeTarget, sizeof m_szMadeTarget, "%s", szPath);
  }
}

// The link goes unless the archive put a file of its own under that name.
void WorkFiles::DropImage() {
  if (m_bImageWritten) unlink(kExtractTmp);
  if (!m_bImageInWorkDir) return;
  struct stat stImage, stLinked;
  if (fstat(m_image.get(), &stImage) == 0 &&
      fstatat(m_workDir.get(), kExtractTmp, &stLinked, AT_SYMLINK_NOFOLLOW) == 0 &&
      stLinked.st_dev == stImage.st_dev && stLinked.st_ino == stImage.st_ino) {
    unlinkat(m_workDir.get(), kExtractTmp, 0);
  }
}

void WorkFiles::Remove() {
  ShellCommand::EndAll();
  if (m_bImageWritten) unlink(kExtractTmp);
  if (m_bWorkDirTouched) {
    char szCmd[kTextSize];
    snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
    ShellCommand::Run(szCmd);
  }
  if (m_nStagingParentFd >= 0) {
    char szCmd[kTextSize];
    snprintf(szCmd, sizeof szCmd, "rm -rf ./%s", kStagingName);
    const pid_t pid = ShellCommand::Start(szCmd, -1, -1, m_nStagingParentFd);
    if (pid > 0) ShellCommand::Wait(pid);
    m_nStagingParentFd = -1;
  }
  // Only an empty directory goes: one whose name now leads elsewhere stays.
  if (m_szMadeTarget[0] != '\0') rmdir(m_szMadeTarget);
  m_szMadeTarget[0] = '\0';
}

}  // namespace launcher_internal
