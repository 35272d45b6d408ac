/*
 * Fills a buffer by repeating getrandom, since one call may return fewer bytes.
 */
#include "sys/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>

int SystemRandom::Fill(void* p, size_t n) {
  unsigned char* pBytes = static_cast<unsigned char*>(p);
  while (n > 0) {
    ssize_t got = getrandom(pBytes, n, 0);
    // Interrupted before any byte came: retry with nothing advanced.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    pBytes += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}
