// Bin/setup: the second stage of the sample server package.
#include <stdlib.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include "example/setup/SampleInstaller.h"

namespace {

// Seeds random(), which draws the Admin port (in SetDefaults), from the
// kernel's random source. The generated passwords do not come from it.
void SeedRandom() {
  unsigned int nSeed = 0;
  if (getrandom(&nSeed, sizeof nSeed, 0) != static_cast<ssize_t>(sizeof nSeed)) {
    // Only on kernels without getrandom: far weaker, but never a fixed seed.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    nSeed = static_cast<unsigned int>(tv.tv_sec ^ (tv.tv_usec << 12) ^ (getpid() << 20));
  }
  srandom(nSeed);
}

}  // namespace

int main(int argc, char** argv) {
  SeedRandom();
  // Run ends the process; the object is never destroyed, as the framework's
  // process-lifetime texts expect.
  SampleInstaller* pInstaller = new SampleInstaller();
  pInstaller->Run(argc, argv);
}
