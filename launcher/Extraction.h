// Extraction: what the steps of one run of Stage1::Main share, and the
// steps themselves, spread over Stage1Extract.cpp (the package's pieces, the
// feeding of the archive), Stage1Lock.cpp (the lock) and Stage1Unpack.cpp
// (the decompressor image, the work directory, the unpack command).
// Private to the launcher.
#ifndef LAUNCHER_EXTRACTION_H_
#define LAUNCHER_EXTRACTION_H_

#include <sys/types.h>

#include "launcher/Stage1.h"
#include "package/PackageFormat.h"
#include "package/sha256.h"

// Texts of the launcher's own commands and paths hold at most this many
// bytes, the terminator included.
constexpr int kTextSize = 1024;
constexpr char kExtractTmp[] = "xxextract.tmp";
constexpr char kZipName[] = "mxarchive.zip";
// The launcher's buffers: pieces of the package are read into them and
// written, or hashed, from them.
constexpr int kFeedBufferSize = 1 << 20;
constexpr int kHashBufferSize = 1 << 18;
// The head of the decompressor image kept for a look at its ELF headers.
constexpr int kImageHeadSize = 1 << 16;

struct Extraction {
  Stage1* pStage1 = nullptr;
  bool bSilent = false;
  int nArchiveSize = 0;
  int nDecompressorSize = 0;
  const PackageLayout* pLayout = nullptr;  // the record's digests
  int nPackageFd = -1;                     // the package file, open to the end of the run
  long long nDecompressorAt = 0;           // where the pieces start in it
  long long nArchiveAt = 0;
  char* pFeed = nullptr;       // kFeedBufferSize bytes
  char* pHash = nullptr;       // kHashBufferSize bytes
  char* pImageHead = nullptr;  // kImageHeadSize bytes: the first of the image, as checked
  int nImageHead = 0;          // how many of them the image has
  int nChunkSize = 0;          // the archive's chunks (Stage1::PlanChunks of the whole)
  int nChunks = 0;
  int nLastChunk = 0;
  int nChecked = 0;            // chunks known to match, from the first on
  pid_t nChecker = 0;          // the process checking the chunks ahead, or 0
  int nVerdictFd = -1;         // its reports
  int nPermitFd = -1;          // the chunks begun, for it
  long long nHashed = 0;       // bytes of chunk nChecked hashed so far
  OV_sha256_state chunkState;  // their digest so far
  int nExtractStatus = 0;      // 0, or -1 after a short read
  const PackageTag* pTag = nullptr;
  bool bImageWritten = false;    // "xxextract.tmp" is ours to remove
  bool bWorkDirTouched = false;  // "./ovsetup" is ours to remove when interrupted
  int nWorkDirFd = -1;           // the work directory made, from the moment it is made
  int nImageFd = -1;             // the image written, read-only, or -1
  bool bImageInWorkDir = false;  // no /proc: the image runs by a link in the work directory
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

  // The same once the unpacking has begun: the unpack command's processes
  // are ended and waited for, "xxextract.tmp" and the work directory
  // removed, then FailDamaged.
  [[noreturn]] void FailDamagedLate(const char* szWhy);

  // Ends the processes of the last command and waits for every child, then
  // removes "xxextract.tmp" and "./ovsetup" where this run made them.
  void RemoveWork();

  // Ends the run when an interruption came: the last command's processes
  // are ended and waited for, every one of them, then "xxextract.tmp" and
  // the partly unpacked "./ovsetup" are removed, and the process ends with
  // 128 + the signal's number.
  void CheckInterrupted();
};

// Stage1Unpack.cpp: writes "xxextract.tmp" and the decompressor command
// that runs the very file written; removes and recreates the work
// directory, held by x.nWorkDirFd from the moment it is made (mode 0700,
// the user's own, empty); builds the unpack command for the archive type
// tag; feeds the archive into it and ends the run through Fail when a step
// failed. The unpack commands run in the work directory through its
// descriptor: no rename in the start directory redirects them.
void WriteImage(Extraction& x);
void RecreateWorkDir(Extraction& x);
void BuildCommand(Extraction& x, const char* szArchiveType);
void Unpack(Extraction& x);

// Stage1Lock.cpp: one installation at a time in the current directory;
// ends the run through Fail when another one is running there, or when
// "./ovsetup" or "xxextract.tmp" there belongs to another user (whose run
// it is, or was: the message names that user).
void LockCurrentDirectory(Extraction& x);

// Stage1Extract.cpp: twenty chunks or so of the archive into fd, read from
// the package in pieces of the feed buffer, a dot before each, each chunk
// checked before any of its bytes is written (the first by CheckHead, the
// others by the checker process, one chunk ahead). Returns 0, or the errno
// of the write that failed; ends the run through FailDamagedLate when a
// chunk does not match or cannot be read.
int FeedChunks(Extraction& x, int fd);

// Stage1Extract.cpp: the decompressor image, read from the package once
// more, into fd. Returns 0, or -1 (errno set) when a write failed; ends the
// run through FailDamagedLate when the image read now is not the one that
// was checked.
int CopyImage(Extraction& x, int fd);

#endif  // LAUNCHER_EXTRACTION_H_
