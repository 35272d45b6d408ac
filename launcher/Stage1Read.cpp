// The launcher's read path: the package file it runs from, opened once, and
// every piece read from it through that descriptor, checked against the
// record the launcher holds in memory (and the piece table that record
// vouches for) in the very buffer from which it is then used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "sys/Descriptor.h"
#include "launcher/Extraction.h"
#include "launcher/Stage1.h"
#include "package/PackageFormat.h"
#include "package/sha256.h"

namespace {

const char kSelfExe[] = "/proc/self/exe";
// The unpack command's pipe holds a whole piece where the system allows it,
// so that the decompressor still has input while the launcher reads and
// checks the next one.
const int kPipeSize = kFeedBufferSize;

const char kArchiveShort[] = "its payload archive cannot be read whole";
const char kArchiveMismatch[] =
    "its payload archive does not match the SHA-256 digest recorded in it";
const char kImageShort[] = "its decompressor image cannot be read whole";
const char kImageMismatch[] =
    "its decompressor image does not match the SHA-256 digest recorded in it";

// What reading and checking one piece found.
enum { kPieceGood, kShortRead, kMismatch };

// Whether the file fd holds, at the record's place, the very record the
// launcher runs from.
bool HoldsOwnRecord(const Extraction& x, int fd) {
  unsigned char abExpected[kLauncherRecordSize];
  unsigned char abFound[kLauncherRecordSize];
  PackageFormat::FillRecord(abExpected, *x.pLayout);
  return Descriptor::ReadAt(fd, reinterpret_cast<char*>(abFound), sizeof abFound,
                            x.pLayout->nRecordAt) == sizeof abFound &&
         memcmp(abExpected, abFound, sizeof abFound) == 0;
}

// Reads n bytes at nAt of the package into p and compares their digest
// with the table's entry nEntry. Returns kPieceGood, kShortRead (errno set;
// *pRead the bytes read) or kMismatch.
int ReadPiece(const Extraction& x, char* p, int n, long long nAt, int nEntry, long long* pRead) {
  const size_t nGot = Descriptor::ReadAt(x.nPackageFd, p, static_cast<size_t>(n), nAt);
  *pRead = static_cast<long long>(nGot);
  if (nGot < static_cast<size_t>(n)) return kShortRead;
  uint8_t digest[kSha256Size];
  OV_sha256_data(p, static_cast<size_t>(n), digest);
  const char* pRecorded = x.pTable + static_cast<size_t>(nEntry) * kSha256Size;
  return memcmp(digest, pRecorded, kSha256Size) == 0 ? kPieceGood : kMismatch;
}

// The length of piece k of a piece of nSize bytes.
int PieceLength(const Extraction& x, long long nSize, int k) {
  const long long nStart = static_cast<long long>(k) * x.pLayout->nPieceSize;
  return static_cast<int>(std::min<long long>(x.pLayout->nPieceSize, nSize - nStart));
}

void SayShortRead(const Extraction& x, long long nRead, int nSize, int nErrno) {
  x.Say("\nError: short read (%lld/%d bytes) (%s)\n", nRead, nSize, strerror(nErrno));
}

// Loads archive piece k into the feed buffer, checked. Returns kPieceGood
// (x.nPiece is k), or kShortRead (errno set; *pRead the archive bytes read
// from its start) or kMismatch.
int LoadArchivePiece(Extraction& x, int k, long long* pRead) {
  const long long nStart = static_cast<long long>(k) * x.pLayout->nPieceSize;
  const int n = PieceLength(x, x.nArchiveSize, k);
  long long nGot = 0;
  const int nResult = ReadPiece(x, x.pFeed, n, x.nArchiveAt + nStart,
                                PackageFormat::TableEntry(*x.pLayout, true, k), &nGot);
  *pRead = nStart + nGot;
  x.nPiece = nResult == kPieceGood ? k : -1;
  x.nPieceLength = nResult == kPieceGood ? n : 0;
  return nResult;
}

// Reads the image, each piece checked: into x.pImage whole when it fits
// (x.bImageHeld), else through it piece by piece, the checked first bytes
// kept in x.pImageHead. Returns kPieceGood, kShortRead (errno set; *pRead
// the bytes read) or kMismatch.
int CheckImage(Extraction& x, long long* pRead) {
  *pRead = 0;
  x.bImageHeld = x.nDecompressorSize <= x.nImageBuffer;
  const int nPieces = PackageFormat::PieceCount(x.nDecompressorSize, x.pLayout->nPieceSize);
  for (int k = 0; k < nPieces; ++k) {
    const long long nStart = static_cast<long long>(k) * x.pLayout->nPieceSize;
    char* p = x.bImageHeld ? x.pImage + nStart : x.pImage;
    long long nGot = 0;
    const int nResult = ReadPiece(x, p, PieceLength(x, x.nDecompressorSize, k),
                                  x.nDecompressorAt + nStart, k, &nGot);
    *pRead = nStart + nGot;
    if (nResult != kPieceGood) return nResult;
    if (k == 0) {
      x.nImageHead = std::min(kImageHeadSize, PieceLength(x, x.nDecompressorSize, 0));
      memcpy(x.pImageHead, p, static_cast<size_t>(x.nImageHead));
    }
  }
  return kPieceGood;
}

}  // namespace

void AllocateBuffers(Extraction& x) {
  const PackageLayout& layout = *x.pLayout;
  x.pFeed = new (std::nothrow) char[kFeedBufferSize];
  x.pImageHead = new (std::nothrow) char[kImageHeadSize];
  x.nImageBuffer = std::max(0, std::min(x.nDecompressorSize, kImageHoldSize));
  if (x.nDecompressorSize > kImageHoldSize) x.nImageBuffer = kImageHoldSize;
  x.pImage = new (std::nothrow) char[x.nImageBuffer > 0 ? x.nImageBuffer : 1];
  x.pTable = new (std::nothrow) char[layout.nTableSize > 0 ? layout.nTableSize : 1];
  x.pTexts = new (std::nothrow) char[layout.nTextsSize > 0 ? layout.nTextsSize : 1];
}

bool BuffersAllocated(const Extraction& x) {
  return x.pFeed != nullptr && x.pImageHead != nullptr && x.pImage != nullptr &&
         x.pTable != nullptr && x.pTexts != nullptr;
}

long long BufferBytes(const Extraction& x) {
  return static_cast<long long>(kFeedBufferSize) + kImageHeadSize + x.nImageBuffer +
         x.pLayout->nTableSize + x.pLayout->nTextsSize;
}

void OpenPackage(Extraction& x, const char* szArgv0) {
  // Without a "/", argv[0] names no path: the package was found through the
  // search path, and a file of that name in the current directory is some
  // other file. /proc/self/exe is the file that runs, unless a loader was
  // run in its place; whichever is opened must hold the record that runs.
  const char* aszCandidates[2] = {kSelfExe, nullptr};
  if (szArgv0 != nullptr && strchr(szArgv0, '/') != nullptr) aszCandidates[1] = szArgv0;
  x.nOpenErrno = ENOENT;
  for (const char* szPath : aszCandidates) {
    if (szPath == nullptr) continue;
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (!x.bOtherRecord) x.nOpenErrno = errno;
      continue;
    }
    if (HoldsOwnRecord(x, fd)) {
      x.nPackageFd = fd;
      break;
    }
    x.bOtherRecord = true;
    close(fd);
  }
  if (x.nPackageFd < 0) return;
  struct stat st;
  if (fstat(x.nPackageFd, &st) != 0) {
    x.nOpenErrno = errno;
    close(x.nPackageFd);
    x.nPackageFd = -1;
    return;
  }
  const PackageLayout& layout = *x.pLayout;
  x.nFileSize = static_cast<long long>(st.st_size);
  x.nArchiveAt = x.nFileSize - x.nArchiveSize;
  x.nDecompressorAt = x.nArchiveAt - x.nDecompressorSize;
  x.nTableAt = x.nDecompressorAt - layout.nTableSize;
  x.nTextsAt = x.nTableAt - layout.nTextsSize;
}

bool PackageWhole(const Extraction& x) {
  return x.nPackageFd >= 0 && x.nTextsAt >= x.pLayout->nLauncherSize;
}

void CheckOpened(Extraction& x) {
  if (x.nPackageFd < 0 && x.bOtherRecord) {
    x.FailDamaged("the file it runs from does not hold the launcher record it was started with");
  }
  if (x.nPackageFd < 0) x.Fail(x.nOpenErrno, "cannot open the installer package");
  if (!PackageWhole(x)) {
    const PackageLayout& layout = *x.pLayout;
    const long long nWhole = static_cast<long long>(layout.nLauncherSize) + layout.nTextsSize +
                             layout.nTableSize + x.nDecompressorSize + x.nArchiveSize;
    x.Fail(0,
           "the installer package is incomplete (cut short): it holds %lld of its %lld bytes. "
           "Download it again.",
           x.nFileSize, nWhole);
  }
}

const char* LoadTexts(Extraction& x, ProductTexts& texts) {
  const int n = x.pLayout->nTextsSize;
  if (n == 0) return nullptr;
  if (!BuffersAllocated(x) || !PackageWhole(x)) return "its product texts cannot be read";
  uint8_t digest[kSha256Size];
  if (Descriptor::ReadAt(x.nPackageFd, x.pTexts, static_cast<size_t>(n), x.nTextsAt) !=
      static_cast<size_t>(n)) {
    return "its product texts cannot be read whole";
  }
  OV_sha256_data(x.pTexts, static_cast<size_t>(n), digest);
  if (memcmp(digest, x.pLayout->abTextsDigest, kSha256Size) != 0 ||
      texts.Parse(x.pTexts, static_cast<size_t>(n)) != 0) {
    return "its product texts do not match the SHA-256 digest recorded in it";
  }
  return nullptr;
}

// Nothing is written, removed or created before the piece table, the
// decompressor image and the archive's first piece are known to be the
// ones the package was built with. A piece that cannot be read whole gets
// the short-read message first, both pieces are tried, and the verdicts
// come in the order of the pieces.
void CheckHead(Extraction& x) {
  const PackageLayout& layout = *x.pLayout;
  uint8_t digest[kSha256Size];
  if (Descriptor::ReadAt(x.nPackageFd, x.pTable, static_cast<size_t>(layout.nTableSize),
                         x.nTableAt) != static_cast<size_t>(layout.nTableSize)) {
    x.FailDamaged("its piece table cannot be read whole");
  }
  OV_sha256_data(x.pTable, static_cast<size_t>(layout.nTableSize), digest);
  if (memcmp(digest, layout.abTableDigest, kSha256Size) != 0) {
    x.FailDamaged("its piece table does not match the SHA-256 digest recorded in it");
  }

  long long nImageRead = 0;
  const int nImage = CheckImage(x, &nImageRead);
  if (nImage == kShortRead) {
    x.nExtractStatus = -1;
    SayShortRead(x, nImageRead, x.nDecompressorSize, errno);
  }
  int nFirst = kPieceGood;
  if (x.nArchiveSize > 0) {
    long long nRead = 0;
    nFirst = LoadArchivePiece(x, 0, &nRead);
    if (nFirst == kShortRead) {
      x.nExtractStatus = -1;
      SayShortRead(x, nRead, x.nArchiveSize, errno);
    }
  }
  if (nImage == kShortRead) x.FailDamaged(kImageShort);
  if (nFirst == kShortRead) x.FailDamaged(kArchiveShort);
  if (nImage == kMismatch) x.FailDamaged(kImageMismatch);
  if (nFirst == kMismatch) x.FailDamaged(kArchiveMismatch);
}

// Chunk k's dot comes before its first byte is written; its bytes come from
// the pieces in turn, each read, checked and written from the feed buffer.
int FeedChunks(Extraction& x, int fd) {
  fcntl(fd, F_SETPIPE_SZ, kPipeSize);  // a larger pipe where the system allows it
  const long long nPieceSize = x.pLayout->nPieceSize;
  int nErrno = 0;
  long long nAt = 0;  // the next archive byte to write
  for (int k = 0; k < x.nChunks && nErrno == 0; ++k) {
    x.CheckInterrupted();
    x.Say(".");
    const long long nEnd = static_cast<long long>(k) * x.nChunkSize +
                           (k == x.nChunks - 1 ? x.nLastChunk : x.nChunkSize);
    while (nAt < nEnd && nErrno == 0) {
      const int nPiece = static_cast<int>(nAt / nPieceSize);
      if (nPiece != x.nPiece) {
        x.CheckInterrupted();
        long long nRead = 0;
        const int nResult = LoadArchivePiece(x, nPiece, &nRead);
        if (nResult == kShortRead) {
          SayShortRead(x, nRead, x.nArchiveSize, errno);
          x.FailDamagedLate(kArchiveShort);
        }
        if (nResult != kPieceGood) x.FailDamagedLate(kArchiveMismatch);
      }
      const long long nPieceStart = static_cast<long long>(nPiece) * nPieceSize;
      const long long nPieceEnd = nPieceStart + x.nPieceLength;
      const size_t n = static_cast<size_t>(std::min(nEnd, nPieceEnd) - nAt);
      if (Descriptor::WriteAll(fd, x.pFeed + (nAt - nPieceStart), n) != 0) nErrno = errno;
      nAt += static_cast<long long>(n);
    }
  }
  return nErrno;
}

int CopyImage(Extraction& x, int fd) {
  if (x.bImageHeld) {
    return Descriptor::WriteAll(fd, x.pImage, static_cast<size_t>(x.nDecompressorSize));
  }
  const int nPieces = PackageFormat::PieceCount(x.nDecompressorSize, x.pLayout->nPieceSize);
  for (int k = 0; k < nPieces; ++k) {
    const long long nStart = static_cast<long long>(k) * x.pLayout->nPieceSize;
    const int n = PieceLength(x, x.nDecompressorSize, k);
    long long nRead = 0;
    const int nResult = ReadPiece(x, x.pImage, n, x.nDecompressorAt + nStart, k, &nRead);
    if (nResult == kShortRead) x.FailDamagedLate(kImageShort);
    if (nResult != kPieceGood) x.FailDamagedLate(kImageMismatch);
    if (Descriptor::WriteAll(fd, x.pImage, static_cast<size_t>(n)) != 0) return -1;
  }
  return 0;
}

const char* CheckWholePackage(Extraction& x) {
  const PackageLayout& layout = *x.pLayout;
  if (x.nPackageFd < 0 || !PackageWhole(x)) return "it cannot be opened whole";
  x.nPiece = -1;
  // The launcher part, its record read as zeros, through the feed buffer.
  OV_sha256_state state;
  OV_sha256_init(&state);
  for (long long nAt = 0; nAt < layout.nLauncherSize;) {
    const size_t n = static_cast<size_t>(
        std::min<long long>(kFeedBufferSize, static_cast<long long>(layout.nLauncherSize) - nAt));
    if (Descriptor::ReadAt(x.nPackageFd, x.pFeed, n, nAt) != n) {
      return "its launcher cannot be read whole";
    }
    PackageFormat::BlankRecord(x.pFeed, n, nAt, layout.nRecordAt);
    OV_sha256_append(&state, x.pFeed, n);
    nAt += static_cast<long long>(n);
  }
  uint8_t digest[kSha256Size];
  OV_sha256_finish(&state, digest);
  if (memcmp(digest, layout.abLauncherDigest, kSha256Size) != 0) {
    return "its launcher does not match the SHA-256 digest recorded in it";
  }
  ProductTexts texts;
  const char* szWhy = LoadTexts(x, texts);
  if (szWhy != nullptr) return szWhy;
  if (Descriptor::ReadAt(x.nPackageFd, x.pTable, static_cast<size_t>(layout.nTableSize),
                         x.nTableAt) != static_cast<size_t>(layout.nTableSize)) {
    return "its piece table cannot be read whole";
  }
  OV_sha256_data(x.pTable, static_cast<size_t>(layout.nTableSize), digest);
  if (memcmp(digest, layout.abTableDigest, kSha256Size) != 0) {
    return "its piece table does not match the SHA-256 digest recorded in it";
  }
  long long nRead = 0;
  const int nImage = CheckImage(x, &nRead);
  if (nImage == kShortRead) return kImageShort;
  if (nImage == kMismatch) return kImageMismatch;
  const int nPieces = PackageFormat::PieceCount(x.nArchiveSize, layout.nPieceSize);
  for (int k = 0; k < nPieces; ++k) {
    const int nResult = LoadArchivePiece(x, k, &nRead);
    if (nResult == kShortRead) return kArchiveShort;
    if (nResult == kMismatch) return kArchiveMismatch;
  }
  x.nPiece = -1;
  return nullptr;
}
