// Bin/setup: the second stage of the sample server package.
#include "example/setup/SampleInstaller.h"

int main(int argc, char** argv) {
  // Run ends the process; the object is never destroyed, as the framework's
  // process-lifetime texts expect.
  SampleInstaller* pInstaller = new SampleInstaller();
  pInstaller->Run(argc, argv);
}
