// SystemRandom: numbers from the kernel's cryptographic generator.
//
// Static members only. The numbers come from getrandom(2), never from the
// process-wide random(): nothing a program seeds or draws there changes or
// reveals them, and two processes, even forked from one, draw apart.
#ifndef SYS_SYSTEMRANDOM_H_
#define SYS_SYSTEMRANDOM_H_

#include <stddef.h>

class SystemRandom {
 public:
  SystemRandom() = delete;

  // Fills the n bytes at p (waiting, early at boot, until the generator is
  // ready). Returns 0, or -1 (errno set) when the generator cannot be read;
  // p's contents are then unspecified.
  static int Fill(void* p, size_t n);
};

#endif  // SYS_SYSTEMRANDOM_H_
