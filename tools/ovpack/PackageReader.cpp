#include "tools/ovpack/PackageReader.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "launcher/PackageFormat.h"
#include "launcher/sha256.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"
#include "tools/ovpack/Subprocess.h"

namespace {

const size_t kBlock = 1 << 20;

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
  unsigned char rec[kLauncherRecordSize];
  if (at < 0 || pread(m_fd, rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) {
    return Fail(kOvpackNotPackage, "%s is not an Orvex installer package", path.c_str());
  }
  PackageLayout layout;
  const int nState = PackageFormat::ParseRecord(rec, sizeof rec, layout);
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
  m_tag = layout.szTag;
  memcpy(m_abDecompressorDigest, layout.abDecompressorDigest, sizeof m_abDecompressorDigest);
  memcpy(m_abArchiveDigest, layout.abArchiveDigest, sizeof m_abArchiveDigest);
  const long long nPieces = static_cast<long long>(m_nArchiveSize) + m_nDecompressorSize;
  const int32_t nLauncher = layout.nLauncherSize;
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
  char szDecompressor[2 * kSha256Size + 1];
  char szArchive[2 * kSha256Size + 1];
  printf("Launcher:              %lld bytes\n", m_nFileSize - m_nArchiveSize - m_nDecompressorSize);
  printf("Decompressor:          %d bytes\n", m_nDecompressorSize);
  printf("Archive:               %d bytes\n", m_nArchiveSize);
  printf("Tag:                   %s\n", m_tag.c_str());
  printf("Decompressor SHA-256:  %s\n", OV_sha256_text(m_abDecompressorDigest, szDecompressor));
  printf("Archive SHA-256:       %s\n", OV_sha256_text(m_abArchiveDigest, szArchive));
  return kOvpackOk;
}

int PackageReader::Verify() {
  struct Piece {
    const char* szName;
    long long nOffset;
    long long nSize;
    const unsigned char* pRecorded;
  } const kPieces[] = {
      {"decompressor image", m_nFileSize - m_nArchiveSize - m_nDecompressorSize,
       m_nDecompressorSize, m_abDecompressorDigest},
      {"payload archive", m_nFileSize - m_nArchiveSize, m_nArchiveSize, m_abArchiveDigest},
  };
  std::vector<char> buf(kBlock);
  for (const Piece& piece : kPieces) {
    OV_sha256_state state;
    OV_sha256_init(&state);
    for (long long off = 0; off < piece.nSize;) {
      ssize_t n = pread(m_fd, buf.data(),
                        static_cast<size_t>(std::min<long long>(piece.nSize - off, kBlock)),
                        piece.nOffset + off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return Fail(n == 0 ? kOvpackDamaged : kOvpackFailed, "cannot read %s (%s)", m_path.c_str(),
                    n == 0 ? "unexpected end of file" : strerror(errno));
      }
      OV_sha256_append(&state, buf.data(), static_cast<size_t>(n));
      off += n;
    }
    unsigned char digest[kSha256Size];
    OV_sha256_finish(&state, digest);
    if (memcmp(digest, piece.pRecorded, kSha256Size) != 0) {
      return Fail(kOvpackDamaged,
                  "%s is damaged: its %s does not match the SHA-256 recorded in the package",
                  m_path.c_str(), piece.szName);
    }
  }
  printf("%s: intact\n", m_path.c_str());
  return kOvpackOk;
}

int PackageReader::Unpack(const std::vector<std::string>& tarArgs,
                          const std::vector<std::string>& unzipArgs) {
  std::string why;
  if (!m_pTag->bPipe) {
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
  for (const char* const* p = m_pTag->pReadTool; *p != nullptr; ++p) decompressor.push_back(*p);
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
