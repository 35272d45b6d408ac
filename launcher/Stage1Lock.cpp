#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "launcher/RunReport.h"
#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "launcher/Stage1Steps.h"
#include "launcher/WorkFiles.h"
#include "sys/DirectoryLock.h"

namespace launcher_internal {

namespace {

// "./ovsetup" or "xxextract.tmp" of another user's run in this directory
// (the directory may be sticky, or another user's to write to): this run
// would remove or replace what that run uses, or be refused half-way. Each
// user's lock is the user's own, so the names themselves tell; nobody waits.
void RefuseAnotherUsersRun(RunReport& report) {
  for (const char* szName : {g_szTmpDir, kExtractTmp}) {
    struct stat st;
    if (lstat(szName, &st) != 0 || st.st_uid == geteuid()) continue;
    const struct passwd* pUser = getpwuid(st.st_uid);
    char szUser[64];
    if (pUser != nullptr) {
      snprintf(szUser, sizeof szUser, "%s", pUser->pw_name);
    } else {
      snprintf(szUser, sizeof szUser, "uid %u", static_cast<unsigned>(st.st_uid));
    }
    report.Fail(0,
                "%s in this directory belongs to the user %s, whose installation may be running "
                "here; start the installer package from another directory, or remove %s once that "
                "installation has ended",
                szName, szUser, szName);
  }
}

}  // namespace

// Another run in the same directory would share "./ovsetup" and
// "xxextract.tmp" and remove this one's tree. The lock file's descriptor
// stays open across the handover, so that the second stage, the same
// process, holds the lock until it ends; the unpack commands do not get
// it, and no process that the second stage starts holds the lock. When no
// lock can be taken the run goes on, after saying so, also in a silent run:
// another run of the same user could then disturb this one.
void LockCurrentDirectory(RunReport& report) {
  DirectoryLock::RemoveStale();
  char szWhy[512];
  int fd = -1;
  switch (DirectoryLock::Lock(".", false, &fd, szWhy, sizeof szWhy)) {
    case DirectoryLock::kLocked:
      ShellCommand::KeepFromCommands(fd);
      break;
    case DirectoryLock::kBusy:
      report.Fail(0, "another installation is running in this directory; wait until it has ended");
    default:
      printf(
          "\nWarning: no lock could be taken on this directory: %s. Another installation "
          "started here meanwhile would disturb this one.\n",
          szWhy);
      fflush(nullptr);
      break;
  }
  RefuseAnotherUsersRun(report);
}

}  // namespace launcher_internal
