// Stage1::Main, the outline of a run: the objects that own what the run
// opens and makes, and the steps in their order.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "launcher/PackageFile.h"
#include "launcher/RunReport.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "launcher/Stage1Steps.h"
#include "launcher/UnpackCommand.h"
#include "launcher/WorkFiles.h"
#include "package/PackageFormat.h"

using launcher_internal::PackageFile;
using launcher_internal::RunReport;
using launcher_internal::UnpackCommand;
using launcher_internal::WorkFiles;

void Stage1::PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                        int& nLastChunk) {
  PackageFormat::PlanChunks(nArchiveSize, nRead, nChunkSize, nChunks, nLastChunk);
}

namespace {

void CheckPackage(PackageFile& package, RunReport& report, bool bHaveLayout) {
  if (!bHaveLayout) report.FailDamaged("its launcher record is not valid");
  const int nArchiveSize = package.ArchiveSize();
  const int nDecompressorSize = package.DecompressorSize();
  if (nArchiveSize < 0 || nDecompressorSize < 0 ||
      static_cast<long long>(nArchiveSize) + nDecompressorSize > 0x7fffffffLL) {
    char szWhy[128];
    snprintf(szWhy, sizeof szWhy, "its recorded sizes %d and %d are impossible", nArchiveSize,
             nDecompressorSize);
    report.FailDamaged(szWhy);
  }
  if (!package.Allocated()) {
    report.Fail(ENOMEM, "cannot allocate %lld bytes", package.BufferBytes());
  }
  package.PlanChunks();
}

}  // namespace

void Stage1::Main(int nArchiveSize, int nDecompressorSize, const char* szArchiveType, int argc,
                  char** argv) {
  WorkFiles work;
  RunReport report(this, work);
  PackageFile package(m_layout, nArchiveSize, nDecompressorSize);
  // The product's texts answer a version or help request.
  if (m_bHaveLayout != 0) {
    package.Open(argc > 0 ? argv[0] : nullptr);
    m_szProductFailure = package.LoadTexts(m_product);
  }
  launcher_internal::AnswerPackageOption(package, work, report, m_bHaveLayout != 0,
                                         m_szProductFailure, m_product, szArchiveType, argc, argv);

  ParseCmdLine(argc, argv);
  report.SetSilent((m_nFlags & kSilent) != 0);
  CheckPackage(package, report, m_bHaveLayout != 0);
  ShellCommand::CatchBrokenPipe();
  if (m_szProductFailure != nullptr) {
    package.CheckOpened(report);
    report.FailDamaged(m_szProductFailure);
  }

  if (m_product.Name() != nullptr) {
    report.Say("Extracting files for %s installation...", m_product.Name());
  } else {
    report.Say("Extracting files for Orvex installation...");
  }
  launcher_internal::LockCurrentDirectory(report);
  package.CheckOpened(report);
  package.CheckHead(report);

  ShellCommand::CatchInterruptions();
  work.WriteImage(package, report);
  report.CheckInterrupted();
  work.RecreateWorkDir(report);
  m_nWorkDirFd = work.WorkDirFd();
  UnpackCommand unpack;
  unpack.Build(report, szArchiveType, work.DecompressorCmd());
  unpack.Run(package, work, report);
  report.Say("\n");
  report.CheckInterrupted();
  ShellCommand::RestoreInterruptions();

  RunSecondStage(argc, argv);
  // Nothing was installed: a failure, whoever reads the status.
  Bail(-1, nullptr);
  exit(-1);  // Bail does not return; the compiler cannot see through the virtual call
}
