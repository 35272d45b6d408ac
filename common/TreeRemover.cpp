#include "common/TreeRemover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// Deeper trees are left to the framework's own clean-up; the payload is
// a few levels deep.
const int kMaxDepth = 32;

int RemoveIn(int nDirFd, const char* szName, int nDepth) {
  if (unlinkat(nDirFd, szName, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  if (nDepth > kMaxDepth) return -1;
  int fd = openat(nDirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  // Removing entries while reading the directory may make the kernel skip
  // some, so read it again until a pass removes nothing more.
  char buf[2048] __attribute__((aligned(8)));
  for (int nPass = 0; nPass < 8; ++nPass) {
    int bRemoved = 0;
    lseek(fd, 0, SEEK_SET);
    for (;;) {
      ssize_t n = getdents64(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const struct dirent64* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        if (RemoveIn(fd, d->d_name, nDepth + 1) == 0) bRemoved = 1;
      }
    }
    if (!bRemoved) break;
  }
  close(fd);
  if (unlinkat(nDirFd, szName, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return -1;
}

}  // namespace

int TreeRemover::RemoveAt(int nDirFd, const char* szName) { return RemoveIn(nDirFd, szName, 0); }

int TreeRemover::Remove(const char* szPath) { return RemoveIn(AT_FDCWD, szPath, 0); }
