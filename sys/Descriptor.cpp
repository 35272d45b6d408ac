/*
 * Repeats write, read or pread until the full count has moved, retrying on EINTR. WriteAll and
 * ReadAll don't tell how much moved before a failure; ReadAt does.
 */
#include "sys/Descriptor.h"

#include <unistd.h>

#include <cerrno>

// Signal handlers call this: nothing but write(2) and errno belongs here.
int Descriptor::WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int Descriptor::ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // End of file leaves errno unset, so it is given a value here.
    if (r == 0) errno = EIO;
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

size_t Descriptor::ReadAt(int fd, char* p, size_t n, long long nOffset) {
  size_t nDone = 0;
  while (nDone < n) {
    // pread doesn't move the descriptor's offset, so nDone advances the position.
    ssize_t r = pread(fd, p + nDone, n - nDone,
                      static_cast<off_t>(nOffset + static_cast<long long>(nDone)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = EIO;
    if (r <= 0) break;
    nDone += static_cast<size_t>(r);
  }
  return nDone;
}
