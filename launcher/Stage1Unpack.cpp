#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/Descriptor.h"
#include "common/ShellWord.h"
#include "launcher/Extraction.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "package/PackageFormat.h"

namespace {

const char kArchiver[] = "tar";
const char kArchiverFlags[] = "xf";

// The unpack commands report the status of each step on descriptor 3
// (ShellCommand::kReportFd) as "<step> <status>": step 1 is the
// decompressing one, step 2 tar. The shell's own status would tell only of
// the last command of a pipeline, and tar may accept a stream cut short at
// a header boundary. tar runs only once it is inside the work directory.
const char kPipeTemplate[] =
    "{ %s%s; echo \"1 $?\" >&3; } | { (cd %s && %s %s -); echo \"2 $?\" >&3; }";
// The zip command removes the zip file after the unzip step, and nothing
// at all when it cannot enter the work directory.
const char kZipTemplate[] = "cd %s || exit; %s%s %s; echo \"1 $?\" >&3; rm -f %s\n";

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

}  // namespace

// "xxextract.tmp", mode 0755, and the decompressor command naming it by its
// absolute path, quoted for the shell.
void WriteImage(Extraction& x) {
  if (x.nDecompressorSize == 0) return;
  // Whatever lies at the name goes first, a planted link included; the
  // image is then created only where nothing is, and never through a link.
  unlink(kExtractTmp);
  const int fd = open(kExtractTmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) x.Fail(errno, "cannot create %s", kExtractTmp);
  x.bImageWritten = true;
  if (Descriptor::WriteAll(fd, x.pDecompressor, static_cast<size_t>(x.nDecompressorSize)) != 0 ||
      close(fd) != 0) {
    x.Fail(errno, "cannot write %s", kExtractTmp);
  }
  chmod(kExtractTmp, 0755);

  char szCurrentDir[kTextSize];
  memset(szCurrentDir, 0, sizeof szCurrentDir);
  if (getcwd(szCurrentDir, sizeof szCurrentDir - 1) == nullptr) {
    x.Fail(errno, "cannot read the current directory");
  }
  char szImagePath[kTextSize + sizeof kExtractTmp + 1];
  snprintf(szImagePath, sizeof szImagePath, "%s/%s", szCurrentDir, kExtractTmp);
  const std::string sQuoted = ShellWord::Quote(szImagePath);
  if (sQuoted.size() >= sizeof x.szDecompressorCmd) {
    x.Fail(0, "the path of the current directory is too long");
  }
  memcpy(x.szDecompressorCmd, sQuoted.c_str(), sQuoted.size() + 1);
}

void RecreateWorkDir(Extraction& x) {
  char szCmd[kTextSize];
  snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
  x.bWorkDirTouched = true;
  if (ShellCommand::Run(szCmd) == -1) {
    // Its result is not examined: mkdir below tells whether the way is free.
  }
  x.CheckInterrupted();
  if (mkdir(g_szTmpDir, 0700) != 0) x.pStage1->Bail(-1, "\nError: mkdir failed");
  if (chmod(g_szTmpDir, 0700) != 0) x.pStage1->Bail(-1, "\nError: chmod failed");
}

// The unpack command for the archive type tag.
void BuildCommand(Extraction& x, const char* szArchiveType) {
  x.pTag = PackageFormat::FindTag(szArchiveType);
  if (x.pTag == nullptr) x.pStage1->Bail(-1, "\nError: Internal error -- unknown archive type\n");
  int nFitted;
  if (x.pTag->bPipe) {
    const char* szStep =
        x.pTag->szSystemUnpack != nullptr ? x.pTag->szSystemUnpack : x.szDecompressorCmd;
    const char* szArgs = x.pTag->szSystemUnpack != nullptr ? "" : x.pTag->szImageArgs;
    nFitted = snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kPipeTemplate, szStep, szArgs,
                       g_szTmpDir, kArchiver, kArchiverFlags);
  } else {
    nFitted = snprintf(x.szUnpackCmd, sizeof x.szUnpackCmd, kZipTemplate, g_szTmpDir,
                       x.szDecompressorCmd, x.pTag->szImageArgs, kZipName, kZipName);
  }
  if (nFitted < 0 || nFitted >= static_cast<int>(sizeof x.szUnpackCmd)) {
    x.Fail(0, "the path of the current directory is too long");
  }
}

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
    nCommand = ShellCommand::Start(x.szUnpackCmd, sink[0], report[1]);
    if (nCommand < 0) x.Fail(errno, "cannot start the unpack command");
    close(sink[0]);
    nWriteErrno = FeedChunks(x, sink[1]);
    close(sink[1]);
    nShellStatus = ShellCommand::Wait(nCommand);
  } else {
    char szZipPath[kTextSize];
    snprintf(szZipPath, sizeof szZipPath, "%s/%s", g_szTmpDir, kZipName);
    const int fd = open(szZipPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
      nCommand = ShellCommand::Start(x.szUnpackCmd, -1, report[1]);
      if (nCommand < 0) x.Fail(errno, "cannot start the unpack command");
      nShellStatus = ShellCommand::Wait(nCommand);
    }
  }
  close(report[1]);
  x.CheckInterrupted();

  char szReport[256];
  ssize_t n;
  do {
    n = read(report[0], szReport, sizeof szReport - 1);
  } while (n < 0 && errno == EINTR);
  szReport[n > 0 ? n : 0] = '\0';
  close(report[0]);

  // A decompressor that stops reading early is judged by its own status;
  // any other failed write spoils the unpacking.
  if (!bFailed && nWriteErrno != 0 && nWriteErrno != EPIPE) {
    bFailed = true;
    snprintf(szWhy, sizeof szWhy, "cannot write into the unpack command (%s)",
             strerror(nWriteErrno));
  }
  if (!bFailed && Examine(x, szReport, nShellStatus, szWhy, sizeof szWhy) != 0) bFailed = true;
  if (x.bImageWritten) unlink(kExtractTmp);
  if (bFailed) x.Fail(0, "unpacking the payload archive failed: %s", szWhy);
}
