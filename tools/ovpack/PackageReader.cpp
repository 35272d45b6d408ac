#include "tools/ovpack/PackageReader.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/Descriptor.h"
#include "launcher/LauncherRecord.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"
#include "tools/ovpack/Pipeline.h"
#include "tools/ovpack/Progress.h"
#include "tools/ovpack/TarFilter.h"
#include "tools/ovpack/TempPath.h"
#include "tools/ovpack/ZipDirectory.h"

namespace {

const size_t kBlock = 1 << 20;

int32_t GetInt32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// The offset of the first marker in the file, or -1.
long long FindMarker(int fd) {
  std::string window;
  long long base = 0;  // file offset of window[0]
  std::vector<char> buf(kBlock);
  for (;;) {
    ssize_t n = pread(fd, buf.data(), buf.size(), base + static_cast<long long>(window.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    window.append(buf.data(), static_cast<size_t>(n));
    size_t at = window.find(std::string(LauncherRecordMagic(), kLauncherRecordMagicSize));
    if (at != std::string::npos) return base + static_cast<long long>(at);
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
  unsigned char rec[kLauncherRecordSize];
  if (at < 0 || pread(m_fd, rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) {
    return Fail(kOvpackNotPackage, "%s is not an Orvex installer package", path.c_str());
  }
  const int32_t nFilled = GetInt32(rec + offsetof(LauncherRecord, nFilled));
  m_nArchiveSize = GetInt32(rec + offsetof(LauncherRecord, nArchiveSize));
  m_nDecompressorSize = GetInt32(rec + offsetof(LauncherRecord, nDecompressorSize));
  const char* pTag = reinterpret_cast<const char*>(rec + offsetof(LauncherRecord, szTag));
  m_tag.assign(pTag, strnlen(pTag, sizeof(LauncherRecord::szTag)));
  if (nFilled == 0) {
    return Fail(kOvpackNotPackage,
                "%s is not an Orvex installer package: it is an empty launcher template",
                path.c_str());
  }
  const long long nPieces = static_cast<long long>(m_nArchiveSize) + m_nDecompressorSize;
  const bool bKnownTag = m_tag == "bz2" || m_tag == "tgz" || m_tag == "tz" || m_tag == "zip";
  if (nFilled != kRecordFilled || m_nArchiveSize < 0 || m_nDecompressorSize < 0 || !bKnownTag ||
      nPieces > INT32_MAX) {
    return Fail(kOvpackNotPackage, "%s is not an Orvex installer package", path.c_str());
  }
  const int32_t nLauncher = GetInt32(rec + offsetof(LauncherRecord, nLauncherSize));
  if (nLauncher < at + static_cast<long long>(sizeof rec)) {
    return Fail(kOvpackNotPackage, "%s is not an Orvex installer package", path.c_str());
  }
  if (nLauncher + nPieces != m_nFileSize) {
    return Fail(kOvpackNotPackage,
                "%s is not a whole Orvex installer package: it holds %lld bytes, not the %lld "
                "of its launcher (%d), decompressor (%d) and archive (%d)",
                path.c_str(), m_nFileSize, nLauncher + nPieces, nLauncher, m_nDecompressorSize,
                m_nArchiveSize);
  }
  return kOvpackOk;
}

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

int PackageReader::PrintInfo() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return Fail(kOvpackFailed, "cannot compute SHA-256");
  }
  int rc = ForEachArchiveBlock(
      [ctx](const char* p, size_t n) { return EVP_DigestUpdate(ctx, p, n) == 1 ? 0 : -1; });
  if (rc != 0) {
    EVP_MD_CTX_free(ctx);
    return Fail(kOvpackFailed, "cannot read %s (%s)", m_path.c_str(),
                errno == EIO ? "unexpected end of file" : strerror(errno));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int nDigest = 0;
  EVP_DigestFinal_ex(ctx, digest, &nDigest);
  EVP_MD_CTX_free(ctx);

  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned int i = 0; i < nDigest; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  printf("Launcher:      %lld bytes\n", m_nFileSize - m_nArchiveSize - m_nDecompressorSize);
  printf("Decompressor:  %d bytes\n", m_nDecompressorSize);
  printf("Archive:       %d bytes\n", m_nArchiveSize);
  printf("Tag:           %s\n", m_tag.c_str());
  printf("SHA-256:       %s\n", hex);
  return kOvpackOk;
}

namespace {

// Removes what dir holds, dir itself staying.
void RemoveContents(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) PayloadArchiver::RemoveTree(dir + "/" + n);
}

mode_t g_nUmask = 022;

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
  Warn("removed %s: neither a file, a directory nor a link", path);
  unlink(path);
  return 0;
}

}  // namespace

int PackageReader::Unpack(const std::string& what, const std::vector<std::string>& tarArgs,
                          const std::vector<std::string>& unzipArgs, const std::string& dir) {
  std::string why;
  if (m_tag == "zip") {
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
    copy.Close();
    std::vector<std::string> args = unzipArgs;
    for (std::string& a : args) {
      if (a == "{}") a = copy.path();
    }
    Pipeline pipeline;
    pipeline.ReadFrom(-1);
    size_t failed = 0;
    if (pipeline.Start({{args, "", {}}}, -1) != 0 || pipeline.Run() != 0) return kOvpackFailed;
    if (pipeline.Finish(failed, why) != 0) {
      return Fail(kOvpackFailed, "unzip failed (%s)", why.c_str());
    }
    if (!dir.empty()) {
      // unzip writes such members as plain files without the special bits;
      // they go again.
      for (const std::string& name : unsafe) {
        struct stat st;
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());
      }
      g_nUmask = umask(0);
      umask(g_nUmask);
      nftw(dir.c_str(), MaskEntry, 16, FTW_PHYS);
    }
    if (Interruption::Pending() != 0) return kOvpackFailed;
    progress.Done(dir.empty() ? "listed" : "extracted");
    return kOvpackOk;
  }

  std::vector<std::string> decompressor;
  if (m_tag == "bz2") {
    decompressor = {"bzip2", "-dc"};
  } else if (m_tag == "tgz") {
    decompressor = {"gzip", "-dc"};
  } else {
    decompressor = {"uncompress", "-c"};
  }
  // A listing on the same terminal would run through the progress line.
  Progress progress(what.c_str(), m_nArchiveSize, m_bQuiet || (dir.empty() && isatty(1) == 1));
  long long left = m_nArchiveSize;
  if (lseek(m_fd, static_cast<off_t>(m_nFileSize - m_nArchiveSize), SEEK_SET) < 0) {
    return Fail(kOvpackFailed, "cannot read %s (%s)", m_path.c_str(), strerror(errno));
  }
  Pipeline pipeline;
  const int fd = m_fd;
  pipeline.FeedFrom(
      [fd, &left](char* buf, size_t n) -> ssize_t {
        const size_t k = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(n)));
        if (k == 0) return 0;
        if (Descriptor::ReadAll(fd, buf, k) != 0) return -1;
        left -= static_cast<long long>(k);
        return static_cast<ssize_t>(k);
      },
      [&progress](size_t n) { progress.Advance(n); });
  TarFilter filter(m_path);
  if (!dir.empty()) {
    pipeline.RelayAfter(
        0, [&filter](const char* p, size_t n, std::string& out) { return filter.Take(p, n, out); });
  }
  if (pipeline.Start({{decompressor, "", {}}, {tarArgs, "", {}}}, -1) != 0) return kOvpackFailed;
  const int runRc = pipeline.Run();
  const int runErrno = errno;
  if (runRc != 0 && Interruption::Pending() == 0 && left > 0) {
    return Fail(kOvpackFailed, "cannot read the archive of %s (%s)", m_path.c_str(),
                runErrno == EIO ? "unexpected end of file" : strerror(runErrno));
  }
  if (runRc != 0) return kOvpackFailed;  // interrupted, or the filter refused
  size_t failed = 0;
  if (pipeline.Finish(failed, why) != 0) {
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

int PackageReader::Extract(const std::string& dir) {
  bool bMade = false;
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return Fail(kOvpackFailed, "cannot extract into %s: not a directory", dir.c_str());
    }
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
      return Fail(kOvpackFailed, "cannot read directory %s (%s)", dir.c_str(), strerror(errno));
    }
    int nEntries = 0;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++nEntries;
    }
    closedir(d);
    if (nEntries != 0) {
      return Fail(kOvpackFailed, "cannot extract into %s: the directory is not empty", dir.c_str());
    }
  } else if (mkdir(dir.c_str(), 0777) == 0) {
    bMade = true;
  } else {
    return Fail(kOvpackFailed, "cannot create directory %s (%s)", dir.c_str(), strerror(errno));
  }
  // Owners and modes as an ordinary user's extraction gives them, also for
  // root; the filter keeps out what must never be created.
  int rc =
      Unpack("extracting",
             {"tar", "-xf", "-", "--no-same-owner", "--no-same-permissions", "--directory=" + dir},
             {"unzip", "-q", "-n", "{}", "-d", dir}, dir);
  if (rc != kOvpackOk) {
    // Nothing of a failed or interrupted extraction stays.
    if (bMade) {
      PayloadArchiver::RemoveTree(dir);
    } else {
      RemoveContents(dir);
    }
  }
  return rc;
}
