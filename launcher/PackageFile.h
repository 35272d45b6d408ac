// PackageFile: the installer package the launcher runs from, opened once,
// and every piece of it read through that descriptor and checked against
// the record the launcher holds in memory (and the piece table that record
// vouches for), in the very buffer from which it is then used.
//
// Private to the launcher. Owns the package's descriptor and the buffers
// (released by the destructor); the layout given is not owned and outlives
// the object. Buffers are of fixed sizes, whatever the archive's: the
// archive goes through the feed buffer, one piece (at most kPieceSize
// bytes) at a time; the decompressor image is held whole when it is no
// larger than kImageHoldSize, else it passes piece by piece through the
// image buffer. Operations that take a RunReport end the run through it
// when the package is damaged or cannot be used (as each says); the others
// return what they found. Single-threaded.
#ifndef LAUNCHER_PACKAGEFILE_H_
#define LAUNCHER_PACKAGEFILE_H_

#include <memory>

#include "package/PackageFormat.h"
#include "package/ProductTexts.h"
#include "sys/ScopedFd.h"

namespace launcher_internal {

class RunReport;

constexpr int kFeedBufferSize = kPieceSize;
constexpr int kImageHoldSize = 8 << 20;
// The head of the decompressor image kept for a look at its ELF headers.
constexpr int kImageHeadSize = 1 << 16;

class PackageFile {
 public:
  // A package of layout's record, with nArchiveSize bytes of archive
  // preceded by nDecompressorSize bytes of image (the record's build
  // constants, as the process entry read them). Makes the buffers for
  // those sizes (Allocated tells whether it could); opens nothing.
  PackageFile(const PackageLayout& layout, int nArchiveSize, int nDecompressorSize);
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  // Closes the package and releases the buffers.
  ~PackageFile();

  int ArchiveSize() const { return m_nArchiveSize; }
  int DecompressorSize() const { return m_nDecompressorSize; }
  const PackageLayout& Layout() const { return m_layout; }

  // Whether every buffer was made; BufferBytes: how many bytes they take.
  bool Allocated() const;
  long long BufferBytes() const;

  // Opens the file that runs (/proc/self/exe, else the file szArgv0 names
  // when it holds a "/") and keeps it only when it holds the very record
  // the launcher runs from. Failures wait here for CheckOpened.
  void Open(const char* szArgv0);

  // Whether a package is open and long enough for its launcher and pieces.
  bool Whole() const;
  // Whether one is open that is cut short.
  bool OpenButShort() const { return m_fd.valid() && !Whole(); }

  // Returns when Open kept a whole package; else ends the run through
  // report: damaged when the files opened held another record, a failure
  // when none could be opened or it is cut short (naming its sizes).
  void CheckOpened(RunReport& report) const;

  // Reads the product texts into texts, checked. Returns null when done or
  // the package has none, else why they cannot be used (a phrase for
  // RunReport::FailDamaged).
  const char* LoadTexts(ProductTexts& texts);

  // The feeding plan of the whole archive: twenty chunks or so
  // (Stage1::PlanChunks), one dot each.
  void PlanChunks();

  // Reads and checks the piece table, the image and the archive's first
  // piece; ends the run through report.FailDamaged when one cannot be read
  // whole (after the short-read message) or does not match, the verdicts in
  // the order of the pieces.
  void CheckHead(RunReport& report);

  // The launcher part (its record read as zeros) against the record's
  // digest; ends the run through report.FailDamaged when it does not match
  // or cannot be read whole.
  void CheckLauncherPart(RunReport& report);

  // The whole check, writing nothing: the launcher part, the product texts,
  // the piece table and every piece of the image and the archive. Returns
  // null when all match, else why the package is damaged. FeedChunks reads
  // every piece anew afterwards.
  const char* CheckWhole();

  // The archive into fd, chunk by chunk (PlanChunks), a dot (report.Say)
  // before each; each piece is checked against the piece table in the very
  // buffer it is then written from (the first one by CheckHead).
  // Interruptions end the run (report.CheckInterrupted) between pieces.
  // Returns 0, or the errno of the write that failed; ends the run through
  // report.FailDamagedLate when a piece does not match or cannot be read.
  int FeedChunks(int fd, RunReport& report);

  // The image into fd, from the buffer CheckHead checked it in (or, for an
  // image too large to hold, read again piece by piece, each checked before
  // it is written). Returns 0, or -1 (errno set) when a write failed; ends
  // the run through report.FailDamagedLate when a piece read now does not
  // match.
  int CopyImage(int fd, RunReport& report);

  // The first bytes of the image as CheckHead checked them, and how many.
  const char* ImageHead() const { return m_pImageHead.get(); }
  int ImageHeadSize() const { return m_nImageHead; }

 private:
  bool HoldsOwnRecord(int fd) const;
  int ReadPiece(char* p, int n, long long nAt, int nEntry, long long* pRead) const;
  int PieceLength(long long nSize, int k) const;
  int LoadArchivePiece(int k, long long* pRead);
  int CheckImage(long long* pRead);
  const char* WhyLauncherPartBad();
  const char* WhyTableBad();
  void SayShortRead(const RunReport& report, long long nRead, int nSize, int nErrno) const;

  const PackageLayout& m_layout;
  int m_nArchiveSize;
  int m_nDecompressorSize;
  ScopedFd m_fd;        // the package, open to the end of the run
  int m_nOpenErrno;     // why it could not be opened, when it could not
  bool m_bOtherRecord;  // a file opened held another record
  long long m_nFileSize;
  long long m_nTextsAt;  // where the pieces start in it, counted back from its end
  long long m_nTableAt;
  long long m_nDecompressorAt;
  long long m_nArchiveAt;
  std::unique_ptr<char[]> m_pFeed;       // kFeedBufferSize bytes
  std::unique_ptr<char[]> m_pImage;      // the image whole, or kImageHoldSize bytes for its pieces
  std::unique_ptr<char[]> m_pImageHead;  // kImageHeadSize bytes
  std::unique_ptr<char[]> m_pTable;      // the piece table, once checked
  std::unique_ptr<char[]> m_pTexts;      // the product texts
  int m_nImageBuffer;                    // bytes of m_pImage
  bool m_bImageHeld;                     // m_pImage holds the whole image, checked
  int m_nImageHead;                      // bytes of m_pImageHead the image has
  int m_nChunkSize;                      // the archive's chunks
  int m_nChunks;
  int m_nLastChunk;
  int m_nPiece;        // the archive piece the feed buffer holds, checked; -1: none
  int m_nPieceLength;  // its bytes
};

}  // namespace launcher_internal

#endif  // LAUNCHER_PACKAGEFILE_H_
