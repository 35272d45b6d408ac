#include "tools/ovpack/PackageReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "package/ArchiveDigest.h"
#include "package/PackageFormat.h"
#include "package/ProductTexts.h"
#include "package/sha256.h"
#include "sys/Descriptor.h"
#include "sys/ExtractTarget.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"
#include "tools/ovpack/Pipeline.h"
#include "tools/ovpack/Progress.h"
#include "tools/ovpack/TarFilter.h"
#include "tools/ovpack/TempPath.h"
#include "tools/ovpack/ZipDirectory.h"

namespace {

// 1 MiB, the most that one read takes in the loops below, so memory use does not grow with the
// package.
const size_t kBlock = 1 << 20;

// The offset of the first marker in the file, or -1.
long long FindMarker(int fd) {
  // A sliding window: each round appends a block and searches it together with the tail of the
  // previous one, so a marker cut by a block boundary is still found. After a first full block the
  // window shrinks to the tail, base becomes 1048576 minus the tail's length, and the next read
  // starts at base plus that length, 1048576 again. A read error ends the search with -1 just as
  // the end of the file does.
  std::string window;
  long long base = 0;  // file offset of window[0]
  std::vector<char> buf(kBlock);
  for (;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), base + static_cast<long long>(window.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    window.append(buf.data(), static_cast<size_t>(n));
    long long at = PackageFormat::FindRecord(window.data(), window.size());
    if (at >= 0) return base + at;
    // Keep the tail that may hold the start of a marker.
    const size_t keep = kLauncherRecordMagicSize - 1;
    if (window.size() > keep) {
      base += static_cast<long long>(window.size() - keep);
      window.erase(0, window.size() - keep);
    }
  }
}

}  // namespace

PackageReader::~PackageReader() {
  if (m_fd >= 0) close(m_fd);
}

int PackageReader::Open(const std::string& path) {
  m_path = path;
  m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (m_fd < 0 || fstat(m_fd, &st) != 0) {
    return Fail(kOvpackFailed, "cannot read %s (%s)", path.c_str(), strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(kOvpackFailed, "cannot read %s: not a regular file", path.c_str());
  }
  m_nFileSize = static_cast<long long>(st.st_size);

  long long at = FindMarker(m_fd);
  // Records of other versions differ in length: as many bytes as there are
  // of the longest, and the parser tells whether they are enough.
  unsigned char rec[kLauncherRecordV2Size];
  const ssize_t nRec = at < 0 ? -1 : pread(m_fd, rec, sizeof rec, at);
  if (nRec < static_cast<ssize_t>(kLauncherRecordMagicSize)) {
    return Fail(kOvpackNotPackage, "%s is not an Orvex installer package", path.c_str());
  }
  PackageLayout& layout = m_layout;
  const int nState = PackageFormat::ParseRecord(rec, static_cast<size_t>(nRec), layout);
  if (nState == PackageFormat::kEmptyRecord) {
    return Fail(kOvpackNotPackage,
                "%s is not an Orvex installer package: it is an empty launcher template",
                path.c_str());
  }
  m_pTag = PackageFormat::FindTag(layout.szTag);
  if (nState != PackageFormat::kFilledRecord || m_pTag == nullptr) {
    return Fail(kOvpackNotPackage, "%s is not an Orvex installer package, or its record is damaged",
                path.c_str());
  }
  m_nArchiveSize = layout.nArchiveSize;
  m_nDecompressorSize = layout.nDecompressorSize;
  return CheckWhole(at);
}

int PackageReader::CheckWhole(long long at) {
  const std::string& path = m_path;
  const PackageLayout& layout = m_layout;
  const long long nPieces = static_cast<long long>(m_nArchiveSize) + m_nDecompressorSize +
                            layout.nTableSize + layout.nTextsSize;
  const int32_t nLauncher = layout.nLauncherSize;
  if (nLauncher < at + static_cast<long long>(PackageFormat::RecordSize(layout.nVersion))) {
    return Fail(kOvpackNotPackage, "%s is not an Orvex installer package", path.c_str());
  }
  // The record of version 3 tells where it lies itself.
  if (layout.nVersion >= 3 && at != layout.nRecordAt) {
    return Fail(kOvpackDamaged, "%s is damaged: its launcher record is not where it says it is",
                path.c_str());
  }
  if (nLauncher + nPieces != m_nFileSize) {
    if (layout.nVersion >= 3) {
      return Fail(kOvpackNotPackage,
                  "%s is not a whole Orvex installer package: it holds %lld bytes, not the %lld "
                  "of its launcher (%d), product texts (%d), piece table (%d), decompressor (%d) "
                  "and archive (%d)",
                  path.c_str(), m_nFileSize, nLauncher + nPieces, nLauncher, layout.nTextsSize,
                  layout.nTableSize, m_nDecompressorSize, m_nArchiveSize);
    }
    return Fail(kOvpackNotPackage,
                "%s is not a whole Orvex installer package: it holds %lld bytes, not the %lld "
                "of its launcher (%d), decompressor (%d) and archive (%d)",
                path.c_str(), m_nFileSize, nLauncher + nPieces, nLauncher, m_nDecompressorSize,
                m_nArchiveSize);
  }
  return kOvpackOk;
}

// Hands the archive to fn in order, in blocks of kBlock with a shorter last one: 2.5 MiB arrive as
// 1, 1 and 0.5 MiB. An empty archive gives no call and returns 0. On -1 the caller reads errno,
// which is why an interruption sets it to EINTR. fn must not move m_fd's offset, as the next block
// is read from there.
int PackageReader::ForEachArchiveBlock(const std::function<int(const char*, size_t)>& fn) {
  std::vector<char> buf(kBlock);
  long long left = m_nArchiveSize;
  if (lseek(m_fd, static_cast<off_t>(m_nFileSize - m_nArchiveSize), SEEK_SET) < 0) return -1;
  while (left > 0) {
    if (Interruption::Pending() != 0) {
      errno = EINTR;
      return -1;
    }
    const size_t n = static_cast<size_t>(std::min<long long>(left, kBlock));
    if (Descriptor::ReadAll(m_fd, buf.data(), n) != 0) return -1;
    if (fn(buf.data(), n) != 0) return -1;
    left -= static_cast<long long>(n);
  }
  return 0;
}

int PackageReader::CopyArchiveTo(int fd, Progress& progress) {
  return ForEachArchiveBlock([fd, &progress](const char* p, size_t n) {
    if (Descriptor::WriteAll(fd, p, n) != 0) return -1;
    progress.Advance(n);
    return 0;
  });
}

int PackageReader::ReadPiece(long long nAt, long long nSize, std::string& data) {
  data.resize(static_cast<size_t>(nSize));
  if (nSize == 0) return 0;
  if (lseek(m_fd, static_cast<off_t>(nAt), SEEK_SET) < 0) return -1;
  return Descriptor::ReadAll(m_fd, &data[0], data.size());
}

int PackageReader::PrintInfo() {
  char szDigest[2 * kSha256Size + 1];
  const bool bV3 = m_layout.nVersion >= 3;
  std::string texts;
  ProductTexts product;
  if (bV3 && m_layout.nTextsSize > 0) {
    if (ReadPiece(TextsAt(), m_layout.nTextsSize, texts) != 0) {
      return Fail(kOvpackFailed, "cannot read %s (%s)", m_path.c_str(), strerror(errno));
    }
    uint8_t digest[kSha256Size];
    OV_sha256_data(texts.data(), texts.size(), digest);
    if (memcmp(digest, m_layout.abTextsDigest, kSha256Size) != 0 ||
        product.Parse(texts.data(), texts.size()) != 0) {
      return Fail(kOvpackDamaged,
                  "%s is damaged: its product texts do not match the SHA-256 recorded in the "
                  "package",
                  m_path.c_str());
    }
  }
  const long long nLauncher =
      bV3 ? m_layout.nLauncherSize : m_nFileSize - m_nArchiveSize - m_nDecompressorSize;
  printf("Launcher:              %lld bytes\n", nLauncher);
  printf("Decompressor:          %d bytes\n", m_nDecompressorSize);
  printf("Archive:               %d bytes\n", m_nArchiveSize);
  printf("Tag:                   %s\n", m_pTag->szTag);
  printf("Decompressor SHA-256:  %s\n", OV_sha256_text(m_layout.abDecompressorDigest, szDigest));
  printf("Archive SHA-256:       %s\n", OV_sha256_text(m_layout.abArchiveDigest, szDigest));
  printf("Record version:        %d\n", m_layout.nVersion);
  if (!bV3) return kOvpackOk;
  printf("Launcher SHA-256:      %s\n", OV_sha256_text(m_layout.abLauncherDigest, szDigest));
  printf("Product texts:         %d bytes\n", m_layout.nTextsSize);
  printf("Piece table:           %d bytes (%d pieces of at most %d bytes)\n", m_layout.nTableSize,
         m_layout.nTableSize / static_cast<int>(kSha256Size), m_layout.nPieceSize);
  if (product.Name() != nullptr) {
    printf("Product:               %s\n", product.Name());
    printf("Product version:       %s\n", product.Version());
  }
  PrintSigner();
  return kOvpackOk;
}

long long PackageReader::TextsAt() const {
  return m_nFileSize - m_nArchiveSize - m_nDecompressorSize - m_layout.nTableSize -
         m_layout.nTextsSize;
}

namespace {

// Removes what dir holds, dir itself staying.
void RemoveContents(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are gathered before anything is removed, so the directory does not change while
  // readdir walks it.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) PayloadArchiver::RemoveTree(dir + "/" + n);
}

// Removes the non-directory member name below dir, following no link on the
// way and refusing names that climb out of dir.
void UnlinkBeneath(const std::string& dir, const std::string& name) {
  std::vector<std::string> parts;
  // Empty and "." parts are dropped, so "a//./b" gives a, b and "/a/b" also stays below dir. One
  // ".." anywhere gives up the whole name. The <= lets a name ending in a slash run one more
  // round, whose empty part is dropped.
  for (size_t at = 0; at <= name.size();) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(at, slash - at);
    if (part == "..") return;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Walks down to the parent of the last part, one directory at a time, closing each as the next
  // opens. O_NOFOLLOW makes openat fail on a link, which leaves fd negative and ends the walk with
  // nothing removed.
  for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    const int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  if (fd < 0) return;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW judges a link as itself, so the link is removed and not what it points to.
  if (fstatat(fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    unlinkat(fd, parts.back().c_str(), 0);
  }
  close(fd);
}

mode_t g_nUmask = 022;
// The target as the caller named it, for messages about what lies in it
// (the work goes on in it as the current directory, "."); null otherwise.
const char* g_szShownDir = nullptr;

// After unzip, which keeps the archive's permissions: every file and
// directory gets its mode masked by the umask, without the setuid and setgid
// bits, and anything that is neither they nor a link is removed.
int MaskEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  if (ftw->level == 0) return 0;
  if (flag == FTW_SL || S_ISLNK(st->st_mode)) return 0;
  if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) {
    chmod(path, st->st_mode & 01777 & ~g_nUmask);
    return 0;
  }
  if (g_szShownDir != nullptr && strncmp(path, "./", 2) == 0) {
    Warn("removed %s/%s: neither a file, a directory nor a link", g_szShownDir, path + 2);
  } else {
    Warn("removed %s: neither a file, a directory nor a link", path);
  }
  unlink(path);
  return 0;
}

}  // namespace

// An empty dir means listing, and a dir means extracting into it; both helpers test for that.
// Callers pass the arguments for tar and for unzip, and the tag decides which set is used.
int PackageReader::Unpack(const std::string& what, const std::vector<std::string>& tarArgs,
                          const std::vector<std::string>& unzipArgs, const std::string& dir) {
  return m_pTag->bPipe ? UnpackTar(what, tarArgs, dir) : UnpackZip(what, unzipArgs, dir);
}

// unzip needs a file it can seek in, since a zip's directory stands at its end, so the archive is
// first copied out of the package. Unwanted members cannot be filtered from a stream as in
// UnpackTar: they are noted from the zip directory beforehand and removed after unzip has run.
int PackageReader::UnpackZip(const std::string& what, const std::vector<std::string>& unzipArgs,
                             const std::string& dir) {
  Progress progress(what.c_str(), m_nArchiveSize, m_bQuiet);
  TempPath copy;
  const int fd = copy.MakeFile(TempPath::TmpDir(), "ovpack-archive-");
  if (fd < 0) return kOvpackFailed;
  if (CopyArchiveTo(fd, progress) != 0) {
    return Fail(kOvpackFailed, "cannot copy the archive of %s (%s)", m_path.c_str(),
                strerror(errno));
  }
  std::vector<ZipDirectory::Member> members;
  std::vector<std::string> unsafe;
  if (!dir.empty()) {
    if (ZipDirectory::Read(fd, m_nArchiveSize, members) != 0) {
      return Fail(kOvpackFailed, "the zip archive of %s holds no directory that can be read",
                  m_path.c_str());
    }
    for (const ZipDirectory::Member& m : members) {
      const char* szWhy = ZipDirectory::Unsafe(m);
      if (szWhy == nullptr) continue;
      Warn("left out %s: %s", m.name.c_str(), szWhy);
      unsafe.push_back(m.name);
    }
  }
  // Closes the descriptor only; the file is still needed, as unzip opens it by its path.
  copy.Close();
  std::vector<std::string> args = unzipArgs;
  // "{}" stands for the copy's path, which the callers cannot know when they build the arguments.
  for (std::string& a : args) {
    if (a == "{}") a = copy.path();
  }
  Pipeline pipeline;
  pipeline.ReadFrom(-1);
  size_t failed = 0;
  std::string why;
  if (pipeline.Start({{args, "", {}, m_pTag->nWarningStatus}}, -1) != 0 || pipeline.Run() != 0) {
    return kOvpackFailed;
  }
  if (pipeline.Finish(failed, why) != 0) {
    return Fail(kOvpackFailed, "unzip failed (%s)", why.c_str());
  }
  if (!dir.empty()) {
    // unzip writes such members as plain files without the special bits;
    // they go again.
    for (const std::string& name : unsafe) UnlinkBeneath(dir, name);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. No file
    // should be created between the two calls.
    g_nUmask = umask(0);
    umask(g_nUmask);
    nftw(dir.c_str(), MaskEntry, 16, FTW_PHYS);
  }
  // An interruption during the clean-up above still counts as a failure, so that Extract removes
  // what was unpacked.
  if (Interruption::Pending() != 0) return kOvpackFailed;
  progress.Done(dir.empty() ? "listed" : "extracted");
  return kOvpackOk;
}

// Streams the archive straight from the package through the tag's decompressor into tar, with no
// temporary copy. When extracting, TarFilter sits between the two, so tar never receives what it
// holds back; a listing goes through unfiltered.
int PackageReader::UnpackTar(const std::string& what, const std::vector<std::string>& tarArgs,
                             const std::string& dir) {
  std::vector<std::string> decompressor;
  for (const char* const* p = m_pTag->pReadTool; *p != nullptr; ++p) decompressor.push_back(*p);
  // A listing on the same terminal would run through the progress line.
  Progress progress(what.c_str(), m_nArchiveSize, m_bQuiet || (dir.empty() && isatty(1) == 1));
  // FeedFile is given a length but no offset, so the descriptor must already stand at the
  // archive's first byte.
  if (lseek(m_fd, static_cast<off_t>(m_nFileSize - m_nArchiveSize), SEEK_SET) < 0) {
    return Fail(kOvpackFailed, "cannot read %s (%s)", m_path.c_str(), strerror(errno));
  }
  Pipeline pipeline;
  pipeline.FeedFile(m_fd, m_nArchiveSize, [&progress](size_t n) { progress.Advance(n); });
  TarFilter filter(m_path);
  if (!dir.empty()) {
    pipeline.RelayAfter(
        0, [&filter](const char* p, size_t n, std::string& out) { return filter.Take(p, n, out); });
  }
  // A warning the launcher lets pass (gzip's trailing garbage) passes here.
  if (pipeline.Start({{decompressor, "", {}, m_pTag->nWarningStatus}, {tarArgs, "", {}, 0}}, -1) !=
      0) {
    return kOvpackFailed;
  }
  const int runRc = pipeline.Run();
  // Saved at once, as the calls that follow may overwrite errno before the message is made.
  const int runErrno = errno;
  if (runRc != 0 && pipeline.SourceFailed()) {
    return Fail(kOvpackFailed, "cannot read the archive of %s (%s)", m_path.c_str(),
                runErrno == EIO ? "unexpected end of file" : strerror(runErrno));
  }
  if (runRc != 0) return kOvpackFailed;  // interrupted, or the filter refused
  size_t failed = 0;
  std::string why;
  if (pipeline.Finish(failed, why) != 0) {
    // failed is the index of the stage in the Start list: 0 is the decompressor, 1 is tar.
    if (failed == 0) {
      return Fail(kOvpackFailed, "%s could not decompress the archive of %s (%s)",
                  decompressor[0].c_str(), m_path.c_str(), why.c_str());
    }
    return Fail(kOvpackFailed, "tar could not read the archive of %s (%s)", m_path.c_str(),
                why.c_str());
  }
  progress.Done(dir.empty() ? "listed" : "extracted");
  return kOvpackOk;
}

int PackageReader::List() {
  return Unpack("listing", {"tar", "-tf", "-"}, {"unzip", "-Z1", "{}"}, "");
}

namespace {

// Makes target (dir as the user gave it, for messages) unless it is a
// directory already, *pbMade telling which; kOvpackOk, or Fail's status.
int MakeTarget(const std::string& dir, const std::string& target, bool* pbMade) {
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return Fail(kOvpackFailed, "cannot extract into %s: not a directory", dir.c_str());
    }
  } else if (mkdir(target.c_str(), 0700) == 0) {
    // Nobody else can enter it while it fills; it gets the umask's mode at
    // the end.
    *pbMade = true;
  } else {
    return Fail(kOvpackFailed, "cannot create directory %s (%s)", dir.c_str(), strerror(errno));
  }
  return kOvpackOk;
}

}  // namespace

int PackageReader::Extract(const std::string& dir) {
  // Without its trailing slashes a name that is a link is seen as the link.
  std::string target = dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  bool bMade = false;
  if (const int nStatus = MakeTarget(dir, target, &bMade)) return nStatus;
  // From here on the target is its descriptor: whatever name dir comes to
  // give (another user's directory, a link put in its place), the tools
  // write into, and the clean-up removes from, the directory checked.
  const int fd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail(kOvpackFailed, "cannot read directory %s (%s)", dir.c_str(), strerror(errno));
  }
  if (const char* szWhy = ExtractTarget::WhyUnfit(fd)) {
    close(fd);
    if (bMade) {
      return Fail(kOvpackFailed, "cannot extract into %s: it was replaced after it was made",
                  dir.c_str());
    }
    return Fail(kOvpackFailed, "cannot extract into %s: %s", dir.c_str(), szWhy);
  }
  const int fdBack = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdBack < 0 || fchdir(fd) != 0) {
    const int nErrno = errno;
    if (fdBack >= 0) close(fdBack);
    close(fd);
    return Fail(kOvpackFailed, "cannot enter directory %s (%s)", dir.c_str(), strerror(nErrno));
  }
  g_szShownDir = dir.c_str();
  // Owners and modes as an ordinary user's extraction gives them, also for
  // root; the filter keeps out what must never be created.
  int rc = Unpack("extracting",
                  {"tar", "-xf", "-", "--no-same-owner", "--no-same-permissions", "--directory=."},
                  {"unzip", "-q", "-n", "{}", "-d", "."}, ".");
  if (rc != kOvpackOk) {
    // Nothing of a failed or interrupted extraction stays.
    RemoveContents(".");
  } else if (bMade) {
    const mode_t nMask = umask(0);
    umask(nMask);
    fchmod(fd, 0777 & ~nMask);
  }
  const int nBack = fchdir(fdBack);
  close(fdBack);
  close(fd);
  g_szShownDir = nullptr;
  if (nBack != 0) {
    return Fail(kOvpackFailed, "cannot return to the directory ovpack started in (%s)",
                strerror(errno));
  }
  // A directory made here goes too, unless its name now leads elsewhere
  // (only an empty directory goes by rmdir).
  if (rc != kOvpackOk && bMade) rmdir(target.c_str());
  return rc;
}
