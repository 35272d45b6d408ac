/*
 * Finds the end record of a zip archive by searching its tail backwards, works out from it, or
 * from the zip64 record, where the central directory lies, and turns each directory entry into a
 * Member. Read appends as it parses, so a failure part way leaves the earlier entries in the
 * vector. Unsafe then judges one such member by its recorded mode alone.
 */
#include "tools/ovpack/ZipDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "sys/Descriptor.h"

namespace {

// The end record, its comment included, lies in the last 22 + 65535 bytes.
const long long kMaxTail = 22 + 65535;

// Little-endian: the bytes 34 12 (hex) with n == 2 give 0x1234.
uint64_t Le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int ReadAt(int fd, long long at, size_t n, std::string& out) {
  out.resize(n);
  if (lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return -1;
  return n == 0 ? 0 : Descriptor::ReadAll(fd, &out[0], n);
}

}  // namespace

int ZipDirectory::Read(int fd, long long size, std::vector<Member>& members) {
  const long long nTail = size < kMaxTail ? size : kMaxTail;
  std::string tail;
  if (nTail < 22 || ReadAt(fd, size - nTail, static_cast<size_t>(nTail), tail) != 0) return -1;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(tail.data());
  long long end = -1;  // offset of the end record in tail
  // Starts at the last place where 22 bytes still fit, so the fixed fields read below lie inside
  // tail.
  for (long long i = nTail - 22; i >= 0 && end < 0; --i) {
    if (memcmp(t + i, "PK\5\6", 4) == 0) end = i;
  }
  if (end < 0) return -1;
  // For a file of 100000 bytes tail starts at 34443; a record at 65535 in it lies at 99978, the
  // file's last 22 bytes.
  const long long endAt = size - nTail + end;  // in the file
  uint64_t nEntries = Le(t + end + 10, 2);
  uint64_t nDirSize = Le(t + end + 12, 4);
  // Where the directory starts, counted back from the record behind it, so
  // that bytes before the archive do not matter.
  long long dirEnd = endAt;
  if (nEntries == 0xffff || nDirSize == 0xffffffffULL || Le(t + end + 16, 4) == 0xffffffffULL) {
    std::string loc, rec;
    if (endAt < 20 || ReadAt(fd, endAt - 20, 20, loc) != 0 ||
        memcmp(loc.data(), "PK\6\7", 4) != 0) {
      return -1;
    }
    const long long recAt =
        static_cast<long long>(Le(reinterpret_cast<const unsigned char*>(loc.data()) + 8, 8));
    if (recAt < 0 || recAt + 56 > endAt || ReadAt(fd, recAt, 56, rec) != 0 ||
        memcmp(rec.data(), "PK\6\6", 4) != 0) {
      return -1;
    }
    const unsigned char* r = reinterpret_cast<const unsigned char*>(rec.data());
    nEntries = Le(r + 32, 8);
    nDirSize = Le(r + 40, 8);
    dirEnd = recAt;  // the zip64 record follows the directory
  }
  // Keeps the start of the directory from falling before the file's, and the buffer no larger than
  // the file.
  if (nDirSize > static_cast<uint64_t>(dirEnd)) return -1;
  std::string dir;
  if (ReadAt(fd, dirEnd - static_cast<long long>(nDirSize), static_cast<size_t>(nDirSize), dir) !=
      0) {
    return -1;
  }
  const unsigned char* d = reinterpret_cast<const unsigned char*>(dir.data());
  size_t at = 0;
  for (uint64_t i = 0; i < nEntries; ++i) {
    // nEntries is only a claim of the archive; the bytes really read end the loop.
    if (at + 46 > dir.size() || memcmp(d + at, "PK\1\2", 4) != 0) return -1;
    const size_t nName = static_cast<size_t>(Le(d + at + 28, 2));
    const size_t nExtra = static_cast<size_t>(Le(d + at + 30, 2));
    const size_t nComment = static_cast<size_t>(Le(d + at + 32, 2));
    if (at + 46 + nName + nExtra + nComment > dir.size()) return -1;
    Member m;
    m.name.assign(dir.data() + at + 46, nName);
    m.bUnixMode = d[at + 5] == 3;
    // The upper half is the Unix mode: 0x81ED0000 gives 0x81ED, octal 0100755, a regular file.
    m.mode = static_cast<mode_t>(Le(d + at + 38, 4) >> 16);
    members.push_back(m);
    at += 46 + nName + nExtra + nComment;
  }
  return 0;
}

const char* ZipDirectory::Unsafe(const Member& m) {
  if (!m.bUnixMode) return nullptr;
  const mode_t type = m.mode & S_IFMT;
  if (type == S_IFCHR || type == S_IFBLK) return "a device node";
  if (type == S_IFIFO) return "a FIFO";
  if (type == S_IFSOCK) return "a socket";
  // Leaves before the bit tests: setgid on a directory is no reason to skip it.
  if (type == S_IFDIR || type == S_IFLNK) return nullptr;
  if ((m.mode & S_ISUID) != 0) return "a setuid file";
  if ((m.mode & S_ISGID) != 0) return "a setgid file";
  return nullptr;
}
