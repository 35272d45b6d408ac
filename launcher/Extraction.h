// Extraction: what the steps of one run of Stage1::Main share, and the
// steps themselves, spread over Stage1Extract.cpp (the package's pieces, the
// feeding of the archive), Stage1Lock.cpp (the lock) and Stage1Unpack.cpp
// (the decompressor image, the work directory, the unpack command).
// Private to the launcher.
#ifndef LAUNCHER_EXTRACTION_H_
#define LAUNCHER_EXTRACTION_H_

#include "launcher/Stage1.h"
#include "package/PackageFormat.h"

// Texts of the launcher's own commands and paths hold at most this many
// bytes, the terminator included.
constexpr int kTextSize = 1024;
constexpr char kExtractTmp[] = "xxextract.tmp";
constexpr char kZipName[] = "mxarchive.zip";

struct Extraction {
  Stage1* pStage1 = nullptr;
  bool bSilent = false;
  int nArchiveSize = 0;
  int nDecompressorSize = 0;
  char* pArchive = nullptr;
  char* pDecompressor = nullptr;
  int nArchiveRead = 0;
  int nDecompressorRead = 0;
  int nExtractStatus = 0;  // 0, or -1 after a short read
  const PackageTag* pTag = nullptr;
  bool bImageWritten = false;    // "xxextract.tmp" is ours to remove
  bool bWorkDirTouched = false;  // "./ovsetup" is ours to remove when interrupted
  char szDecompressorCmd[kTextSize] = {};
  char szUnpackCmd[kTextSize] = {};

  // Prints unless silent, and flushes every output stream.
  __attribute__((format(printf, 2, 3))) void Say(const char* szFormat, ...) const;

  // Ends the run through Bail(-1, ...) with "\nError: ", the formatted
  // text, " (<system's message for nErrno>)" unless nErrno is 0, and a
  // newline.
  [[noreturn]] __attribute__((format(printf, 3, 4))) void Fail(int nErrno, const char* szFormat,
                                                               ...);

  // The package cannot be trusted: says so and what to do about it.
  [[noreturn]] void FailDamaged(const char* szWhy);

  // Ends the run when an interruption came: the last command's processes
  // are ended and waited for, every one of them, then "xxextract.tmp" and
  // the partly unpacked "./ovsetup" are removed, and the process ends with
  // 128 + the signal's number.
  void CheckInterrupted();
};

// Stage1Unpack.cpp: writes "xxextract.tmp" and the decompressor command
// naming it; removes and recreates the work directory; builds the unpack
// command for the archive type tag; feeds the archive into it and ends the
// run through Fail when a step failed.
void WriteImage(Extraction& x);
void RecreateWorkDir(Extraction& x);
void BuildCommand(Extraction& x, const char* szArchiveType);
void Unpack(Extraction& x);

// Stage1Lock.cpp: one installation at a time in the current directory;
// ends the run through Fail when another one is running there.
void LockCurrentDirectory(Extraction& x);

// Stage1Extract.cpp: twenty chunks or so of the archive into fd, a dot
// before each. Returns 0, or the errno of the write that failed.
int FeedChunks(Extraction& x, int fd);

#endif  // LAUNCHER_EXTRACTION_H_
