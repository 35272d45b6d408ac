#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/Extraction.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "package/PackageFormat.h"

void Extraction::Say(const char* szFormat, ...) const {
  if (bSilent) return;
  va_list ap;
  va_start(ap, szFormat);
  vprintf(szFormat, ap);
  va_end(ap);
  fflush(nullptr);
}

void Extraction::Fail(int nErrno, const char* szFormat, ...) {
  char szText[2 * kTextSize];
  va_list ap;
  va_start(ap, szFormat);
  vsnprintf(szText, sizeof szText, szFormat, ap);
  va_end(ap);
  char szMessage[sizeof szText + 160];
  if (nErrno != 0) {
    snprintf(szMessage, sizeof szMessage, "\nError: %s (%s)\n", szText, strerror(nErrno));
  } else {
    snprintf(szMessage, sizeof szMessage, "\nError: %s\n", szText);
  }
  if (bRemoveOnFail) RemoveWork();
  pStage1->Bail(nFailStatus, szMessage);
  exit(nFailStatus);  // Bail does not return; the compiler cannot see through the virtual call
}

void Extraction::FailDamaged(const char* szWhy) {
  nFailStatus = nDamagedStatus;
  Fail(0, "the installer package is damaged: %s. Download it again.", szWhy);
}

void Extraction::FailDamagedLate(const char* szWhy) {
  RemoveWork();
  FailDamaged(szWhy);
}

void Extraction::RemoveWork() {
  ShellCommand::EndAll();
  if (bImageWritten) unlink(kExtractTmp);
  if (bWorkDirTouched) {
    char szCmd[kTextSize];
    snprintf(szCmd, sizeof szCmd, "rm -rf %s", g_szTmpDir);
    ShellCommand::Run(szCmd);
  }
  if (nStagingParentFd >= 0) {
    char szCmd[kTextSize];
    snprintf(szCmd, sizeof szCmd, "rm -rf ./%s", kStagingName);
    const pid_t pid = ShellCommand::Start(szCmd, -1, -1, nStagingParentFd);
    if (pid > 0) ShellCommand::Wait(pid);
    nStagingParentFd = -1;
  }
  // Only an empty directory goes: one whose name now leads elsewhere stays.
  if (szMadeTarget[0] != '\0') rmdir(szMadeTarget);
  szMadeTarget[0] = '\0';
}

// Further interruptions wait until the clean-up is done.
void Extraction::CheckInterrupted() {
  const int nSignal = ShellCommand::Interruption();
  if (nSignal == 0) return;
  RemoveWork();
  Say("\n");
  exit(128 + nSignal);
}

void Stage1::PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                        int& nLastChunk) {
  PackageFormat::PlanChunks(nArchiveSize, nRead, nChunkSize, nChunks, nLastChunk);
}

namespace {

void CheckPackage(Extraction& x, bool bHaveLayout) {
  if (!bHaveLayout) x.FailDamaged("its launcher record is not valid");
  if (x.nArchiveSize < 0 || x.nDecompressorSize < 0 ||
      static_cast<long long>(x.nArchiveSize) + x.nDecompressorSize > 0x7fffffffLL) {
    char szWhy[128];
    snprintf(szWhy, sizeof szWhy, "its recorded sizes %d and %d are impossible", x.nArchiveSize,
             x.nDecompressorSize);
    x.FailDamaged(szWhy);
  }
  if (!BuffersAllocated(x)) x.Fail(ENOMEM, "cannot allocate %lld bytes", BufferBytes(x));
  Stage1::PlanChunks(x.nArchiveSize, x.nArchiveSize, x.nChunkSize, x.nChunks, x.nLastChunk);
}

}  // namespace

void Stage1::Main(int nArchiveSize, int nDecompressorSize, const char* szArchiveType, int argc,
                  char** argv) {
  Extraction x;
  x.pStage1 = this;
  x.nArchiveSize = nArchiveSize;
  x.nDecompressorSize = nDecompressorSize;
  x.pLayout = &m_layout;
  AllocateBuffers(x);
  // The product's texts answer a version or help request.
  if (m_bHaveLayout != 0) {
    OpenPackage(x, argc > 0 ? argv[0] : nullptr);
    m_szProductFailure = LoadTexts(x, m_product);
  }
  AnswerPackageOption(x, m_bHaveLayout != 0, m_szProductFailure, m_product, szArchiveType, argc,
                      argv);

  ParseCmdLine(argc, argv);
  x.bSilent = (m_nFlags & kSilent) != 0;
  CheckPackage(x, m_bHaveLayout != 0);
  ShellCommand::CatchBrokenPipe();
  if (m_szProductFailure != nullptr) {
    CheckOpened(x);
    x.FailDamaged(m_szProductFailure);
  }

  if (m_product.Name() != nullptr) {
    x.Say("Extracting files for %s installation...", m_product.Name());
  } else {
    x.Say("Extracting files for Orvex installation...");
  }
  LockCurrentDirectory(x);
  CheckOpened(x);
  CheckHead(x);

  ShellCommand::CatchInterruptions();
  WriteImage(x);
  x.CheckInterrupted();
  RecreateWorkDir(x);
  m_nWorkDirFd = x.nWorkDirFd;
  BuildCommand(x, szArchiveType);
  Unpack(x);
  x.Say("\n");
  x.CheckInterrupted();
  ShellCommand::RestoreInterruptions();

  RunSecondStage(argc, argv);
  // Nothing was installed: a failure, whoever reads the status.
  Bail(-1, nullptr);
  exit(-1);  // Bail does not return; the compiler cannot see through the virtual call
}
