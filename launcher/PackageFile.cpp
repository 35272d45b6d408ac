#include "launcher/PackageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "launcher/RunReport.h"
#include "launcher/Stage1.h"
#include "package/LauncherRecord.h"
#include "package/sha256.h"
#include "sys/Descriptor.h"

namespace launcher_internal {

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

// A buffer of n bytes (1 for none), left as the allocator gives it: pages
// not yet touched take no memory. Null when there is not enough memory.
char* NewBuffer(int n) { return new (std::nothrow) char[n > 0 ? n : 1]; }

}  // namespace

PackageFile::PackageFile(const PackageLayout& layout, int nArchiveSize, int nDecompressorSize)
    : m_layout(layout),
      m_nArchiveSize(nArchiveSize),
      m_nDecompressorSize(nDecompressorSize),
      m_nOpenErrno(0),
      m_bOtherRecord(false),
      m_nFileSize(0),
      m_nTextsAt(0),
      m_nTableAt(0),
      m_nDecompressorAt(0),
      m_nArchiveAt(0),
      m_nImageBuffer(std::max(0, std::min(nDecompressorSize, kImageHoldSize))),
      m_bImageHeld(false),
      m_nImageHead(0),
      m_nChunkSize(0),
      m_nChunks(0),
      m_nLastChunk(0),
      m_nPiece(-1),
      m_nPieceLength(0) {
  m_pFeed.reset(NewBuffer(kFeedBufferSize));
  m_pImageHead.reset(NewBuffer(kImageHeadSize));
  m_pImage.reset(NewBuffer(m_nImageBuffer));
  m_pTable.reset(NewBuffer(layout.nTableSize));
  m_pTexts.reset(NewBuffer(layout.nTextsSize));
}

PackageFile::~PackageFile() {}

bool PackageFile::Allocated() const {
  return m_pFeed != nullptr && m_pImageHead != nullptr && m_pImage != nullptr &&
         m_pTable != nullptr && m_pTexts != nullptr;
}

long long PackageFile::BufferBytes() const {
  return static_cast<long long>(kFeedBufferSize) + kImageHeadSize + m_nImageBuffer +
         m_layout.nTableSize + m_layout.nTextsSize;
}

// Whether the file fd holds, at the record's place, the very record the
// launcher runs from.
bool PackageFile::HoldsOwnRecord(int fd) const {
  unsigned char abExpected[kLauncherRecordSize];
  unsigned char abFound[kLauncherRecordSize];
  PackageFormat::FillRecord(abExpected, m_layout);
  return Descriptor::ReadAt(fd, reinterpret_cast<char*>(abFound), sizeof abFound,
                            m_layout.nRecordAt) == sizeof abFound &&
         memcmp(abExpected, abFound, sizeof abFound) == 0;
}

void PackageFile::Open(const char* szArgv0) {
  // Without a "/", argv[0] names no path: the package was found through the
  // search path, and a file of that name in the current directory is some
  // other file. /proc/self/exe is the file that runs, unless a loader was
  // run in its place; whichever is opened must hold the record that runs.
  const char* aszCandidates[2] = {kSelfExe, nullptr};
  if (szArgv0 != nullptr && strchr(szArgv0, '/') != nullptr) aszCandidates[1] = szArgv0;
  m_nOpenErrno = ENOENT;
  for (const char* szPath : aszCandidates) {
    if (szPath == nullptr) continue;
    ScopedFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (!m_bOtherRecord) m_nOpenErrno = errno;
      continue;
    }
    if (HoldsOwnRecord(fd.get())) {
      m_fd = std::move(fd);
      break;
    }
    m_bOtherRecord = true;
  }
  if (!m_fd.valid()) return;
  struct stat st;
  if (fstat(m_fd.get(), &st) != 0) {
    m_nOpenErrno = errno;
    m_fd.Reset();
    return;
  }
  m_nFileSize = static_cast<long long>(st.st_size);
  m_nArchiveAt = m_nFileSize - m_nArchiveSize;
  m_nDecompressorAt = m_nArchiveAt - m_nDecompressorSize;
  m_nTableAt = m_nDecompressorAt - m_layout.nTableSize;
  m_nTextsAt = m_nTableAt - m_layout.nTextsSize;
}

bool PackageFile::Whole() const { return m_fd.valid() && m_nTextsAt >= m_layout.nLauncherSize; }

void PackageFile::CheckOpened(RunReport& report) const {
  if (!m_fd.valid() && m_bOtherRecord) {
    report.FailDamaged(
        "the file it runs from does not hold the launcher record it was started with");
  }
  if (!m_fd.valid()) report.Fail(m_nOpenErrno, "cannot open the installer package");
  if (!Whole()) {
    const long long nWhole = static_cast<long long>(m_layout.nLauncherSize) + m_layout.nTextsSize +
                             m_layout.nTableSize + m_nDecompressorSize + m_nArchiveSize;
    report.Fail(0,
                "the installer package is incomplete (cut short): it holds %lld of its %lld "
                "bytes. Download it again.",
                m_nFileSize, nWhole);
  }
}

const char* PackageFile::LoadTexts(ProductTexts& texts) {
  const int n = m_layout.nTextsSize;
  if (n == 0) return nullptr;
  if (!Allocated() || !Whole()) return "its product texts cannot be read";
  uint8_t digest[kSha256Size];
  if (Descriptor::ReadAt(m_fd.get(), m_pTexts.get(), static_cast<size_t>(n), m_nTextsAt) !=
      static_cast<size_t>(n)) {
    return "its product texts cannot be read whole";
  }
  OV_sha256_data(m_pTexts.get(), static_cast<size_t>(n), digest);
  if (memcmp(digest, m_layout.abTextsDigest, kSha256Size) != 0 ||
      texts.Parse(m_pTexts.get(), static_cast<size_t>(n)) != 0) {
    return "its product texts do not match the SHA-256 digest recorded in it";
  }
  return nullptr;
}

void PackageFile::PlanChunks() {
  Stage1::PlanChunks(m_nArchiveSize, m_nArchiveSize, m_nChunkSize, m_nChunks, m_nLastChunk);
}

// Reads n bytes at nAt of the package into p and compares their digest
// with the table's entry nEntry. Returns kPieceGood, kShortRead (errno set;
// *pRead the bytes read) or kMismatch.
int PackageFile::ReadPiece(char* p, int n, long long nAt, int nEntry, long long* pRead) const {
  const size_t nGot = Descriptor::ReadAt(m_fd.get(), p, static_cast<size_t>(n), nAt);
  *pRead = static_cast<long long>(nGot);
  if (nGot < static_cast<size_t>(n)) return kShortRead;
  uint8_t digest[kSha256Size];
  OV_sha256_data(p, static_cast<size_t>(n), digest);
  const char* pRecorded = m_pTable.get() + static_cast<size_t>(nEntry) * kSha256Size;
  return memcmp(digest, pRecorded, kSha256Size) == 0 ? kPieceGood : kMismatch;
}

// The length of piece k of a part of nSize bytes.
int PackageFile::PieceLength(long long nSize, int k) const {
  const long long nStart = static_cast<long long>(k) * m_layout.nPieceSize;
  return static_cast<int>(std::min<long long>(m_layout.nPieceSize, nSize - nStart));
}

void PackageFile::SayShortRead(const RunReport& report, long long nRead, int nSize,
                               int nErrno) const {
  report.Say("\nError: short read (%lld/%d bytes) (%s)\n", nRead, nSize, strerror(nErrno));
}

// Loads archive piece k into the feed buffer, checked. Returns kPieceGood
// (m_nPiece is k), or kShortRead (errno set; *pRead the archive bytes read
// from its start) or kMismatch.
int PackageFile::LoadArchivePiece(int k, long long* pRead) {
  const long long nStart = static_cast<long long>(k) * m_layout.nPieceSize;
  const int n = PieceLength(m_nArchiveSize, k);
  long long nGot = 0;
  const int nResult = ReadPiece(m_pFeed.get(), n, m_nArchiveAt + nStart,
                                PackageFormat::TableEntry(m_layout, true, k), &nGot);
  *pRead = nStart + nGot;
  m_nPiece = nResult == kPieceGood ? k : -1;
  m_nPieceLength = nResult == kPieceGood ? n : 0;
  return nResult;
}

// Reads the image, each piece checked: into m_pImage whole when it fits
// (m_bImageHeld), else through it piece by piece, the checked first bytes
// kept in m_pImageHead. Returns kPieceGood, kShortRead (errno set; *pRead
// the bytes read) or kMismatch.
int PackageFile::CheckImage(long long* pRead) {
  *pRead = 0;
  m_bImageHeld = m_nDecompressorSize <= m_nImageBuffer;
  const int nPieces = PackageFormat::PieceCount(m_nDecompressorSize, m_layout.nPieceSize);
  for (int k = 0; k < nPieces; ++k) {
    const long long nStart = static_cast<long long>(k) * m_layout.nPieceSize;
    char* p = m_bImageHeld ? m_pImage.get() + nStart : m_pImage.get();
    long long nGot = 0;
    const int nResult =
        ReadPiece(p, PieceLength(m_nDecompressorSize, k), m_nDecompressorAt + nStart, k, &nGot);
    *pRead = nStart + nGot;
    if (nResult != kPieceGood) return nResult;
    if (k == 0) {
      m_nImageHead = std::min(kImageHeadSize, PieceLength(m_nDecompressorSize, 0));
      memcpy(m_pImageHead.get(), p, static_cast<size_t>(m_nImageHead));
    }
  }
  return kPieceGood;
}

// The launcher part, its record read as zeros, through the feed buffer.
const char* PackageFile::WhyLauncherPartBad() {
  OV_sha256_state state;
  OV_sha256_init(&state);
  for (long long nAt = 0; nAt < m_layout.nLauncherSize;) {
    const size_t n = static_cast<size_t>(
        std::min<long long>(kFeedBufferSize, static_cast<long long>(m_layout.nLauncherSize) - nAt));
    if (Descriptor::ReadAt(m_fd.get(), m_pFeed.get(), n, nAt) != n) {
      return "its launcher cannot be read whole";
    }
    PackageFormat::BlankRecord(m_pFeed.get(), n, nAt, m_layout.nRecordAt);
    OV_sha256_append(&state, m_pFeed.get(), n);
    nAt += static_cast<long long>(n);
  }
  uint8_t digest[kSha256Size];
  OV_sha256_finish(&state, digest);
  if (memcmp(digest, m_layout.abLauncherDigest, kSha256Size) != 0) {
    return "its launcher does not match the SHA-256 digest recorded in it";
  }
  return nullptr;
}

const char* PackageFile::WhyTableBad() {
  const size_t n = static_cast<size_t>(m_layout.nTableSize);
  if (Descriptor::ReadAt(m_fd.get(), m_pTable.get(), n, m_nTableAt) != n) {
    return "its piece table cannot be read whole";
  }
  uint8_t digest[kSha256Size];
  OV_sha256_data(m_pTable.get(), n, digest);
  if (memcmp(digest, m_layout.abTableDigest, kSha256Size) != 0) {
    return "its piece table does not match the SHA-256 digest recorded in it";
  }
  return nullptr;
}

void PackageFile::CheckLauncherPart(RunReport& report) {
  if (const char* szWhy = WhyLauncherPartBad()) report.FailDamaged(szWhy);
}

// Nothing is written, removed or created before the piece table, the
// decompressor image and the archive's first piece are known to be the
// ones the package was built with. A piece that cannot be read whole gets
// the short-read message first, both pieces are tried, and the verdicts
// come in the order of the pieces.
void PackageFile::CheckHead(RunReport& report) {
  if (const char* szWhy = WhyTableBad()) report.FailDamaged(szWhy);
  long long nImageRead = 0;
  const int nImage = CheckImage(&nImageRead);
  if (nImage == kShortRead) SayShortRead(report, nImageRead, m_nDecompressorSize, errno);
  int nFirst = kPieceGood;
  if (m_nArchiveSize > 0) {
    long long nRead = 0;
    nFirst = LoadArchivePiece(0, &nRead);
    if (nFirst == kShortRead) SayShortRead(report, nRead, m_nArchiveSize, errno);
  }
  if (nImage == kShortRead) report.FailDamaged(kImageShort);
  if (nFirst == kShortRead) report.FailDamaged(kArchiveShort);
  if (nImage == kMismatch) report.FailDamaged(kImageMismatch);
  if (nFirst == kMismatch) report.FailDamaged(kArchiveMismatch);
}

// Chunk k's dot comes before its first byte is written; its bytes come from
// the pieces in turn, each read, checked and written from the feed buffer.
int PackageFile::FeedChunks(int fd, RunReport& report) {
  fcntl(fd, F_SETPIPE_SZ, kPipeSize);  // a larger pipe where the system allows it
  const long long nPieceSize = m_layout.nPieceSize;
  int nErrno = 0;
  long long nAt = 0;  // the next archive byte to write
  for (int k = 0; k < m_nChunks && nErrno == 0; ++k) {
    report.CheckInterrupted();
    report.Say(".");
    const long long nEnd = static_cast<long long>(k) * m_nChunkSize +
                           (k == m_nChunks - 1 ? m_nLastChunk : m_nChunkSize);
    while (nAt < nEnd && nErrno == 0) {
      const int nPiece = static_cast<int>(nAt / nPieceSize);
      if (nPiece != m_nPiece) {
        report.CheckInterrupted();
        long long nRead = 0;
        const int nResult = LoadArchivePiece(nPiece, &nRead);
        if (nResult == kShortRead) {
          SayShortRead(report, nRead, m_nArchiveSize, errno);
          report.FailDamagedLate(kArchiveShort);
        }
        if (nResult != kPieceGood) report.FailDamagedLate(kArchiveMismatch);
      }
      const long long nPieceStart = static_cast<long long>(nPiece) * nPieceSize;
      const long long nPieceEnd = nPieceStart + m_nPieceLength;
      const size_t n = static_cast<size_t>(std::min(nEnd, nPieceEnd) - nAt);
      if (Descriptor::WriteAll(fd, m_pFeed.get() + (nAt - nPieceStart), n) != 0) nErrno = errno;
      nAt += static_cast<long long>(n);
    }
  }
  return nErrno;
}

int PackageFile::CopyImage(int fd, RunReport& report) {
  if (m_bImageHeld) {
    return Descriptor::WriteAll(fd, m_pImage.get(), static_cast<size_t>(m_nDecompressorSize));
  }
  const int nPieces = PackageFormat::PieceCount(m_nDecompressorSize, m_layout.nPieceSize);
  for (int k = 0; k < nPieces; ++k) {
    const long long nStart = static_cast<long long>(k) * m_layout.nPieceSize;
    const int n = PieceLength(m_nDecompressorSize, k);
    long long nRead = 0;
    const int nResult = ReadPiece(m_pImage.get(), n, m_nDecompressorAt + nStart, k, &nRead);
    if (nResult == kShortRead) report.FailDamagedLate(kImageShort);
    if (nResult != kPieceGood) report.FailDamagedLate(kImageMismatch);
    if (Descriptor::WriteAll(fd, m_pImage.get(), static_cast<size_t>(n)) != 0) return -1;
  }
  return 0;
}

const char* PackageFile::CheckWhole() {
  if (!Whole()) return "it cannot be opened whole";
  m_nPiece = -1;
  if (const char* szWhy = WhyLauncherPartBad()) return szWhy;
  ProductTexts texts;
  if (const char* szWhy = LoadTexts(texts)) return szWhy;
  if (const char* szWhy = WhyTableBad()) return szWhy;
  long long nRead = 0;
  const int nImage = CheckImage(&nRead);
  if (nImage == kShortRead) return kImageShort;
  if (nImage == kMismatch) return kImageMismatch;
  const int nPieces = PackageFormat::PieceCount(m_nArchiveSize, m_layout.nPieceSize);
  for (int k = 0; k < nPieces; ++k) {
    const int nResult = LoadArchivePiece(k, &nRead);
    if (nResult == kShortRead) return kArchiveShort;
    if (nResult == kMismatch) return kArchiveMismatch;
  }
  m_nPiece = -1;
  return nullptr;
}

}  // namespace launcher_internal
