#include "tools/ovpack/PackageReader.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"
#include "tools/ovpack/Subprocess.h"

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
  long long off = m_nFileSize - m_nArchiveSize;
  long long left = m_nArchiveSize;
  while (left > 0) {
    ssize_t n =
        pread(m_fd, buf.data(), static_cast<size_t>(std::min<long long>(left, kBlock)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    if (fn(buf.data(), static_cast<size_t>(n)) != 0) return -1;
    off += n;
    left -= n;
  }
  return 0;
}

int PackageReader::CopyArchiveTo(int fd) {
  return ForEachArchiveBlock(
      [fd](const char* p, size_t n) { return Descriptor::WriteAll(fd, p, n); });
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

int PackageReader::Unpack(const std::vector<std::string>& tarArgs,
                          const std::vector<std::string>& unzipArgs) {
  std::string why;
  if (m_tag == "zip") {
    const char* szTmp = getenv("TMPDIR");
    std::string path =
        std::string(szTmp != nullptr && *szTmp ? szTmp : "/tmp") + "/ovpack-archive-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      return Fail(kOvpackFailed, "cannot create a temporary file in %s (%s)",
                  szTmp != nullptr ? szTmp : "/tmp", strerror(errno));
    }
    int rc = CopyArchiveTo(fd);
    int copyErrno = errno;
    close(fd);
    if (rc != 0) {
      unlink(name.data());
      return Fail(kOvpackFailed, "cannot copy the archive of %s (%s)", m_path.c_str(),
                  strerror(copyErrno));
    }
    std::vector<std::string> args = unzipArgs;
    for (std::string& a : args) {
      if (a == "{}") a = name.data();
    }
    rc = Subprocess::Run(args, -1, -1, why);
    unlink(name.data());
    if (rc != 0) return Fail(kOvpackFailed, "unzip failed (%s)", why.c_str());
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
  int in[2], mid[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(mid, O_CLOEXEC) != 0) {
    return Fail(kOvpackFailed, "cannot make a pipe (%s)", strerror(errno));
  }
  pid_t dec = Subprocess::Start(decompressor, in[0], mid[1]);
  pid_t tar = Subprocess::Start(tarArgs, mid[0], -1);
  close(in[0]);
  close(mid[0]);
  close(mid[1]);
  int copyRc = CopyArchiveTo(in[1]);
  int copyErrno = errno;
  close(in[1]);
  std::string decWhy, tarWhy;
  int decRc = Subprocess::Wait(dec, decWhy);
  int tarRc = Subprocess::Wait(tar, tarWhy);
  if (decRc != 0) {
    return Fail(kOvpackFailed, "%s could not decompress the archive of %s (%s)",
                decompressor[0].c_str(), m_path.c_str(), decWhy.c_str());
  }
  if (tarRc != 0) {
    return Fail(kOvpackFailed, "tar could not read the archive of %s (%s)", m_path.c_str(),
                tarWhy.c_str());
  }
  if (copyRc != 0) {
    return Fail(kOvpackFailed, "cannot read the archive of %s (%s)", m_path.c_str(),
                strerror(copyErrno));
  }
  return kOvpackOk;
}

int PackageReader::List() { return Unpack({"tar", "-tf", "-"}, {"unzip", "-Z1", "{}"}); }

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
  } else if (mkdir(dir.c_str(), 0755) == 0) {
    bMade = true;
  } else {
    return Fail(kOvpackFailed, "cannot create directory %s (%s)", dir.c_str(), strerror(errno));
  }
  int rc = Unpack({"tar", "-xf", "-", "--no-same-owner", "--directory=" + dir},
                  {"unzip", "-q", "{}", "-d", dir});
  if (rc != kOvpackOk && bMade) PayloadArchiver::RemoveTree(dir);
  return rc;
}
