// Extraction: what the steps of one run of Stage1::Main share, and the
// steps themselves, spread over Stage1Extract.cpp (the run's outline and
// its failures), Stage1Read.cpp (the package file, the checks of its
// pieces, the feeding of the image and the archive), Stage1Lock.cpp (the
// lock) and Stage1Unpack.cpp (the decompressor image file, the work
// directory, the unpack command).
// Private to the launcher.
#ifndef LAUNCHER_EXTRACTION_H_
#define LAUNCHER_EXTRACTION_H_

#include <sys/types.h>

#include "launcher/Stage1.h"
#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"
#include "package/ProductTexts.h"

// Texts of the launcher's own commands and paths hold at most this many
// bytes, the terminator included.
constexpr int kTextSize = 1024;
constexpr char kExtractTmp[] = "xxextract.tmp";
constexpr char kZipName[] = "mxarchive.zip";
// Where --package-extract unpacks inside its target, before the tree is
// moved up into the target.
constexpr char kStagingName[] = ".package-extract.tmp";
// The launcher's buffers: each piece of the package is read into one of
// them, checked there and written from there. The archive goes through the
// feed buffer, one piece (at most kPieceSize bytes) at a time; the
// decompressor image is held whole when it is no larger than
// kImageHoldSize, else it passes piece by piece through the image buffer.
constexpr int kFeedBufferSize = kPieceSize;
constexpr int kImageHoldSize = 8 << 20;
// The head of the decompressor image kept for a look at its ELF headers.
constexpr int kImageHeadSize = 1 << 16;

struct Extraction {
  Stage1* pStage1 = nullptr;
  bool bSilent = false;
  int nArchiveSize = 0;
  int nDecompressorSize = 0;
  const PackageLayout* pLayout = nullptr;  // the record as the launcher holds it
  int nPackageFd = -1;                     // the package file, open to the end of the run
  int nOpenErrno = 0;                      // why it could not be opened, when it could not
  bool bOtherRecord = false;               // a file opened held another record
  long long nFileSize = 0;
  long long nTextsAt = 0;  // where the pieces start in it, counted back from its end
  long long nTableAt = 0;
  long long nDecompressorAt = 0;
  long long nArchiveAt = 0;
  char* pFeed = nullptr;       // kFeedBufferSize bytes
  char* pImage = nullptr;      // the image whole, or kImageHoldSize bytes for its pieces
  int nImageBuffer = 0;        // bytes of pImage
  bool bImageHeld = false;     // pImage holds the whole image, checked
  char* pImageHead = nullptr;  // kImageHeadSize bytes: the first of the image, as checked
  int nImageHead = 0;          // how many of them the image has
  char* pTable = nullptr;      // the piece table, pLayout->nTableSize bytes, once checked
  char* pTexts = nullptr;      // the product texts, pLayout->nTextsSize bytes
  int nChunkSize = 0;          // the archive's chunks (Stage1::PlanChunks of the whole)
  int nChunks = 0;
  int nLastChunk = 0;
  int nPiece = -1;         // the archive piece the feed buffer holds, checked; -1: none
  int nPieceLength = 0;    // its bytes
  int nExtractStatus = 0;  // 0, or -1 after a short read
  const PackageTag* pTag = nullptr;
  int nFailStatus = -1;          // the status of Fail (exit(-1): 255 in a run)
  int nDamagedStatus = -1;       // the status of FailDamaged
  bool bRemoveOnFail = false;    // Fail removes the work first (RemoveWork), as for a listing
  int nStagingParentFd = -1;     // --package-extract: the target holding kStagingName to remove
  char szMadeTarget[kTextSize] = {};  // and the target when it made it, to remove (rmdir)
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
// Without /proc: the link to the image written that the decompressor
// command runs, made in x.nWorkDirFd and checked to be that file (RecreateWorkDir
// calls it; a work directory of another kind is given it the same way).
void LinkImageIntoWorkDir(Extraction& x);
// bList: the command lists the archive's names on standard output instead
// ("tar tf -", or the zip image's "-Z1"); bUntrusted: tar gives no file the
// archive's owner or unmasked mode, unzip is quiet.
void BuildCommand(Extraction& x, const char* szArchiveType, bool bList = false,
                  bool bUntrusted = false);
void Unpack(Extraction& x);

// Stage1Package.cpp: answers the package's own options, recognised only
// as argv[1]: "--package-info", "--package-check", "--package-list" and
// "--package-extract DIR".
// Returns when argv[1] is none of them; else ends the process (0 when done;
// 1 when the package cannot be read or a tool failed; 3 when it is damaged
// or cut short, as ovpack verify says). The second stage is never started.
void AnswerPackageOption(Extraction& x, bool bHaveLayout, const char* szProductFailure,
                         const ProductTexts& product, const char* szArchiveType, int argc,
                         char** argv);

// Stage1Lock.cpp: one installation at a time in the current directory;
// ends the run through Fail when another one is running there, or when
// "./ovsetup" or "xxextract.tmp" there belongs to another user (whose run
// it is, or was: the message names that user).
void LockCurrentDirectory(Extraction& x);

// Stage1Read.cpp, the package file and its pieces. AllocateBuffers makes
// the buffers for the record's sizes (BuffersAllocated tells whether it
// could, BufferBytes how many bytes they take). OpenPackage opens the file
// that runs (/proc/self/exe, else the file argv[0] names when it holds a
// "/") and keeps it only when it holds the very record the launcher runs
// from; failures wait in x for CheckOpened, which ends the run through
// Fail when no such file could be opened or it is cut short. LoadTexts
// reads the product texts into texts, checked: null when done or the
// package has none, else why they cannot be used. CheckHead reads and
// checks the piece table, the image and the archive's first piece, and
// ends the run through FailDamaged when one cannot be read whole or does
// not match.
void AllocateBuffers(Extraction& x);
bool BuffersAllocated(const Extraction& x);
long long BufferBytes(const Extraction& x);
void OpenPackage(Extraction& x, const char* szArgv0);
bool PackageWhole(const Extraction& x);
void CheckOpened(Extraction& x);
const char* LoadTexts(Extraction& x, ProductTexts& texts);
void CheckHead(Extraction& x);

// Stage1Read.cpp: twenty chunks or so of the archive into fd, a dot
// before each. The bytes come from the package one piece at a time, each
// checked against the piece table in the very buffer it is then written
// from (the first piece was checked by CheckHead). Returns 0, or the errno
// of the write that failed; ends the run through FailDamagedLate when a
// piece does not match or cannot be read.
int FeedChunks(Extraction& x, int fd);

// Stage1Read.cpp: the decompressor image into fd, from the buffer it was
// checked in (or, for an image too large to hold, read again piece by
// piece, each checked before it is written). Returns 0, or -1 (errno set)
// when a write failed; ends the run through FailDamagedLate when a piece
// read now does not match.
int CopyImage(Extraction& x, int fd);

#endif  // LAUNCHER_EXTRACTION_H_
