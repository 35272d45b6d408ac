// UnpackCommand: the shell command that unpacks the payload archive into
// the work directory (or lists its names), fed from the package.
//
// Private to the launcher. Holds the command's text, its archive type and,
// while it runs, its shell's process id: the destructor ends a command
// still running and waits for it (ShellCommand::EndAll). The commands run
// in the work directory through its descriptor: no rename in the start
// directory redirects them. Each step reports its status on
// ShellCommand::kReportFd; a warning status of the decompressing step (gzip
// 2, unzip 1) is no failure. Operations that take a RunReport end the run
// through it when a step fails. Single-threaded.
#ifndef LAUNCHER_UNPACKCOMMAND_H_
#define LAUNCHER_UNPACKCOMMAND_H_

#include <sys/types.h>

#include "launcher/RunReport.h"
#include "package/PackageFormat.h"

namespace launcher_internal {

class PackageFile;
class WorkFiles;

class UnpackCommand {
 public:
  // No command yet.
  UnpackCommand();
  UnpackCommand(const UnpackCommand&) = delete;
  UnpackCommand& operator=(const UnpackCommand&) = delete;
  // Ends the command when it still runs, and waits for it.
  ~UnpackCommand();

  // The command for the archive type tag, running the image by
  // szDecompressorCmd (WorkFiles::DecompressorCmd). bList: it lists the
  // archive's names on standard output instead ("tar tf -", or the zip
  // image's "-Z1"); bUntrusted: tar gives no file the archive's owner or
  // unmasked mode, unzip is quiet; silent (report.Silent()), a zip
  // unpacking lists nothing. Ends the run through report for an unknown
  // tag or a command too long.
  void Build(RunReport& report, const char* szArchiveType, const char* szDecompressorCmd,
             bool bList = false, bool bUntrusted = false);

  // Feeds the archive from package into the command (or into the zip file
  // "mxarchive.zip" in the work directory, which it then unpacks), waits
  // for it, drops the image (WorkFiles::DropImage) and returns when every
  // step succeeded. Ends the run through report when a step failed (naming
  // the step and how it ended), when the package turns out damaged, or
  // when an interruption came.
  void Run(PackageFile& package, WorkFiles& work, RunReport& report);

 private:
  int Examine(const char* szReport, int nShellStatus, char* szWhy, size_t nWhy) const;
  int Wait();

  const PackageTag* m_pTag;
  pid_t m_nPid;  // the command's shell while it runs, else 0
  char m_szCommand[kTextSize];
};

}  // namespace launcher_internal

#endif  // LAUNCHER_UNPACKCOMMAND_H_
