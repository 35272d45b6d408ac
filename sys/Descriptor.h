// Descriptor: whole writes to and reads from a file descriptor.
//
// Static members only. write(2) and read(2) may move less than asked or be
// interrupted by a signal; the kit's files and pipes are written and read
// through these so that no byte is lost. Offsets are 64-bit on every
// machine.
#ifndef SYS_DESCRIPTOR_H_
#define SYS_DESCRIPTOR_H_

#include <stddef.h>

class Descriptor {
 public:
  Descriptor() = delete;

  // Writes all n bytes of p into fd, going on after interrupted and partial
  // writes. Returns 0, or -1 (errno set) when a write failed.
  // Async-signal-safe: it calls write(2) alone and touches no state but
  // errno, so a signal handler may use it (saving errno around the call).
  static int WriteAll(int fd, const char* p, size_t n);

  // Reads exactly n bytes from fd into p, going on after interrupted and
  // partial reads. Returns 0, or -1 when a read failed (errno set) or the
  // file ended first (errno EIO).
  static int ReadAll(int fd, char* p, size_t n);

  // Reads n bytes at nOffset of the file fd into p (the descriptor's own
  // offset stays), going on after interrupted and partial reads. Returns
  // the number of bytes read: n, or fewer when a read failed (errno set) or
  // the file ended first (errno EIO).
  static size_t ReadAt(int fd, char* p, size_t n, long long nOffset);
};

#endif  // SYS_DESCRIPTOR_H_
