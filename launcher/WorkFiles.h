// WorkFiles: what one run of the launcher makes in the directory it starts
// from, and removes again when the run fails or is interrupted: the
// decompressor image "xxextract.tmp", the work directory "./ovsetup" (or,
// for --package-extract, the staging directory inside its target, and the
// target when the run made it).
//
// Private to the launcher. Owns the descriptors it opens: the work
// directory (held from the moment it is made, so that no rename in the
// start directory redirects the run) and the image written (read-only;
// the commands run it as /proc/self/fd/N or, without /proc, by a checked
// link in the work directory). The destructor closes them and removes
// nothing: a run that fails removes its work through Remove (RunReport
// calls it), one that hands over keeps it. Operations that take a
// RunReport end the run through it when a step fails. Single-threaded.
#ifndef LAUNCHER_WORKFILES_H_
#define LAUNCHER_WORKFILES_H_

#include "launcher/RunReport.h"
#include "sys/ScopedFd.h"

namespace launcher_internal {

class PackageFile;

constexpr char kExtractTmp[] = "xxextract.tmp";
constexpr char kZipName[] = "mxarchive.zip";
// Where --package-extract unpacks inside its target, before the tree is
// moved up into the target.
constexpr char kStagingName[] = ".package-extract.tmp";

class WorkFiles {
 public:
  // Nothing made, nothing held.
  WorkFiles();
  WorkFiles(const WorkFiles&) = delete;
  WorkFiles& operator=(const WorkFiles&) = delete;
  // Closes the descriptors held; removes nothing.
  ~WorkFiles();

  // Writes "xxextract.tmp" (mode 0755) from package (PackageFile::CopyImage)
  // when it has an image, after checking that this machine can run it, and
  // holds it open read-only for the commands (ShellCommand::PassToCommands).
  // Ends the run through report when the image cannot run here, cannot be
  // written, or was replaced after it was written.
  void WriteImage(PackageFile& package, RunReport& report);

  // Removes and recreates "./ovsetup" (mode 0700, this user's, checked
  // empty) and holds it; without /proc, links the image into it
  // (LinkImageIntoWorkDir). Ends the run through report when it cannot.
  void RecreateWorkDir(RunReport& report);

  // Takes ownership of fd, a directory made by the caller, as the work
  // directory (--package-extract's staging directory); without /proc,
  // links the image into it.
  void UseWorkDir(int fd, RunReport& report);

  // --package-extract: szPath is the target this run made, removed (rmdir:
  // only when empty) by Remove; null or "": none. A path longer than a
  // command's text is not kept.
  void SetMadeTarget(const char* szPath);

  // --package-extract: the staging directory kStagingName inside the
  // directory fdParent is removed by Remove; -1: none. fdParent is not
  // owned: the caller keeps it open meanwhile.
  void SetStagingParent(int fdParent) { m_nStagingParentFd = fdParent; }

  // The unpacking is over: "xxextract.tmp" goes, and its link in the work
  // directory unless the archive put a file of its own under that name.
  void DropImage();

  // Ends the processes of the last command and waits for every child
  // (ShellCommand::EndAll), then removes what this run made: "xxextract.tmp",
  // "./ovsetup", the staging directory and the made target (once each).
  void Remove();

  // The work directory held, or -1; still owned here.
  int WorkDirFd() const { return m_workDir.get(); }

  // The command that runs the image written ("/proc/self/fd/N" or, without
  // /proc, "./xxextract.tmp" in the work directory); "" before WriteImage.
  const char* DecompressorCmd() const { return m_szDecompressorCmd; }

 private:
  void LinkImageIntoWorkDir(RunReport& report);

  ScopedFd m_workDir;              // the work directory made, from the moment it is made
  ScopedFd m_image;                // the image written, read-only
  bool m_bImageWritten;            // "xxextract.tmp" is ours to remove
  bool m_bImageInWorkDir;          // no /proc: the image runs by a link in the work directory
  bool m_bWorkDirTouched;          // "./ovsetup" is ours to remove
  int m_nStagingParentFd;          // the target holding kStagingName to remove, or -1
  char m_szMadeTarget[kTextSize];  // the target made, to remove (rmdir), or ""
  char m_szDecompressorCmd[kTextSize];
};

}  // namespace launcher_internal

#endif  // LAUNCHER_WORKFILES_H_
