#include <cerrno>

#include "common/DirectoryLock.h"
#include "launcher/Extraction.h"
#include "launcher/ShellCommand.h"

// Another run in the same directory would share "./ovsetup" and
// "xxextract.tmp" and remove this one's tree. The lock file's descriptor
// stays open across the handover, so that the second stage, the same
// process, holds the lock until it ends; the unpack commands do not get
// it, and no process that the second stage starts holds the lock. When no
// lock can be taken the run goes on, after saying so.
void LockCurrentDirectory(Extraction& x) {
  DirectoryLock::RemoveStale();
  char szWhy[512];
  int fd = -1;
  switch (DirectoryLock::Lock(".", false, &fd, szWhy, sizeof szWhy)) {
    case DirectoryLock::kLocked:
      ShellCommand::KeepFromCommands(fd);
      break;
    case DirectoryLock::kBusy:
      x.Fail(0, "another installation is running in this directory; wait until it has ended");
    default:
      x.Say(
          "\nWarning: no lock could be taken on this directory: %s. Another installation "
          "started here meanwhile would disturb this one.\n",
          szWhy);
      break;
  }
}
