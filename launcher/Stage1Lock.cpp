#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/Extraction.h"
#include "launcher/ShellCommand.h"

// Another run in the same directory would share "./ovsetup" and
// "xxextract.tmp" and remove this one's tree. The lock is an flock on the
// directory itself, so that no lock file is left behind; the descriptor
// stays open across the handover, so that the second stage holds the lock
// until it ends. A directory that cannot be opened or locked for another
// reason than a running installation is unpacked into unlocked, as before.
void LockCurrentDirectory(Extraction& x) {
  const int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  int r;
  do {
    r = flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EWOULDBLOCK) {
    x.Fail(0, "another installation is running in this directory; wait until it has ended");
  }
  if (r != 0) {
    close(fd);
    return;
  }
  ShellCommand::KeepFromCommands(fd);
}
