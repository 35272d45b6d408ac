#include "launcher/UnpackCommand.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/PackageFile.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "launcher/WorkFiles.h"
#include "sys/ScopedFd.h"

namespace launcher_internal {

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
const char kNoListing[] = " >/dev/null";

// Reads into szReport (nSize bytes, NUL-terminated) what the unpack command
// left on the report pipe fd.
void ReadReport(int fd, char* szReport, size_t nSize) {
  ssize_t n;
  do {
    n = read(fd, szReport, nSize - 1);
  } while (n < 0 && errno == EINTR);
  szReport[n > 0 ? n : 0] = '\0';
}

}  // namespace

UnpackCommand::UnpackCommand() : m_pTag(nullptr), m_nPid(0), m_szCommand() {}

UnpackCommand::~UnpackCommand() {
  if (m_nPid > 0) ShellCommand::EndAll();
}

void UnpackCommand::Build(RunReport& report, const char* szArchiveType,
                          const char* szDecompressorCmd, bool bList, bool bUntrusted) {
  m_pTag = PackageFormat::FindTag(szArchiveType);
  if (m_pTag == nullptr) report.Bail(-1, "\nError: Internal error -- unknown archive type\n");
  int nFitted;
  if (m_pTag->bPipe) {
    const char* szStep =
        m_pTag->szSystemUnpack != nullptr ? m_pTag->szSystemUnpack : szDecompressorCmd;
    const char* szArgs = m_pTag->szSystemUnpack != nullptr ? "" : m_pTag->szImageArgs;
    nFitted = snprintf(m_szCommand, sizeof m_szCommand, kPipeTemplate, szStep, szArgs, kArchiver,
                       bList        ? kArchiverListFlags
                       : bUntrusted ? kArchiverUntrustedFlags
                                    : kArchiverFlags);
  } else if (bList) {
    nFitted = snprintf(m_szCommand, sizeof m_szCommand, kZipTemplate, szDecompressorCmd,
                       kZipListArgs, kZipName, "", kZipName);
  } else if (bUntrusted) {
    nFitted = snprintf(m_szCommand, sizeof m_szCommand, kZipTemplate, szDecompressorCmd,
                       kZipQuietArgs, kZipName, "", kZipName);
  } else {
    nFitted = snprintf(m_szCommand, sizeof m_szCommand, kZipTemplate, szDecompressorCmd,
                       m_pTag->szImageArgs, kZipName, report.Silent() ? kNoListing : "", kZipName);
  }
  if (nFitted < 0 || nFitted >= static_cast<int>(sizeof m_szCommand)) {
    report.Fail(0, "the path of the current directory is too long");
  }
}

// What the report of the unpack command and the shell's own status say:
// 0 when every step succeeded (a warning status of the decompressing step
// counts as success), else -1 with the failed step and how it ended in
// szWhy.
int UnpackCommand::Examine(const char* szReport, int nShellStatus, char* szWhy, size_t nWhy) const {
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
  const int nSteps = m_pTag->bPipe ? 2 : 1;
  for (int nStep = 1; nStep <= nSteps; ++nStep) {
    const int s = anStatus[nStep];
    if (s == 0 || (nStep == 1 && s == m_pTag->nWarningStatus && s != 0)) continue;
    const char* szStep = nStep == 1 ? m_pTag->szStepName : kArchiver;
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

// The shell's wait status, or -1 (errno set); the command runs no more.
int UnpackCommand::Wait() {
  const int nStatus = ShellCommand::Wait(m_nPid);
  m_nPid = 0;
  return nStatus;
}

// Feeds the archive into the unpack command (or the zip file it then
// unpacks), waits for the command and ends the run through Fail when a step
// failed.
void UnpackCommand::Run(PackageFile& package, WorkFiles& work, RunReport& report) {
  int anReportPipe[2];
  if (pipe2(anReportPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    report.Fail(errno, "cannot start the unpack command");
  }
  ScopedFd reportIn(anReportPipe[0]);
  ScopedFd reportOut(anReportPipe[1]);
  int nWriteErrno = 0;
  int nShellStatus;
  char szWhy[2 * kTextSize];
  bool bFailed = false;
  if (m_pTag->bPipe) {
    int sink[2];
    if (pipe2(sink, O_CLOEXEC) != 0) report.Fail(errno, "cannot start the unpack command");
    ScopedFd sinkIn(sink[0]);
    ScopedFd sinkOut(sink[1]);
    m_nPid = ShellCommand::Start(m_szCommand, sinkIn.get(), reportOut.get(), work.WorkDirFd());
    if (m_nPid < 0) report.Fail(errno, "cannot start the unpack command");
    sinkIn.Close();
    nWriteErrno = package.FeedChunks(sinkOut.get(), report);
    sinkOut.Close();
    nShellStatus = Wait();
  } else {
    char szZipPath[kTextSize];
    snprintf(szZipPath, sizeof szZipPath, "%s/%s", g_szTmpDir, kZipName);
    ScopedFd zip(openat(work.WorkDirFd(), kZipName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!zip.valid()) report.Fail(errno, "cannot create %s", szZipPath);
    nWriteErrno = package.FeedChunks(zip.get(), report);
    if (zip.Close() != 0 && nWriteErrno == 0) nWriteErrno = errno;
    report.CheckInterrupted();
    if (nWriteErrno != 0) {
      bFailed = true;
      snprintf(szWhy, sizeof szWhy, "cannot write %s (%s)", szZipPath, strerror(nWriteErrno));
      nShellStatus = 0;
    } else {
      report.Say("\nDecompressing files... (please wait)\n");
      m_nPid = ShellCommand::Start(m_szCommand, -1, reportOut.get(), work.WorkDirFd());
      if (m_nPid < 0) report.Fail(errno, "cannot start the unpack command");
      nShellStatus = Wait();
    }
  }
  reportOut.Close();
  report.CheckInterrupted();

  char szReport[256];
  ReadReport(reportIn.get(), szReport, sizeof szReport);
  reportIn.Close();

  // A decompressor that stops reading early is judged by its own status;
  // any other failed write spoils the unpacking.
  if (!bFailed && nWriteErrno != 0 && nWriteErrno != EPIPE) {
    bFailed = true;
    snprintf(szWhy, sizeof szWhy, "cannot write into the unpack command (%s)",
             strerror(nWriteErrno));
  }
  if (!bFailed && Examine(szReport, nShellStatus, szWhy, sizeof szWhy) != 0) bFailed = true;
  work.DropImage();
  if (bFailed) report.Fail(0, "unpacking the payload archive failed: %s", szWhy);
}

}  // namespace launcher_internal
