#include "common/Descriptor.h"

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
    // End of file leaves errno untouched, so a stale value would mislead the caller.
    if (r == 0) errno = EIO;
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}
