#include "sys/DirectoryLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sys/Subprocess.h"

namespace {

// The lock directory's name in the user's home directory.
const char kHomeLockDir[] = ".orvex-locks";
// A result of LockFile besides those of Lock: the file left its name meanwhile.
const int kGone = 3;
const int kLocked = DirectoryLock::kLocked;
const int kBusy = DirectoryLock::kBusy;
const int kNoLock = DirectoryLock::kNoLock;

// A parent in which no other user can make, rename or remove the lock
// directory: owned by root or the user, and writable by nobody else unless
// it is sticky (where only an entry's owner may rename or remove it).
bool SafeParent(const struct stat& st, uid_t nUser) {
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != nUser) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// Opens (making it first if need be) the lock directory szName in szParent,
// which must be the user's own when bUsersOwn. Returns its descriptor, or -1
// with the reason in szWhy when it is missing, not the user's own or open to
// others.
int OpenLockDir(const char* szParent, const char* szName, bool bUsersOwn, uid_t nUser, char* szWhy,
                size_t nWhy) {
  const int fdParent = open(szParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fdParent < 0 || fstat(fdParent, &st) != 0 || !SafeParent(st, nUser) ||
      (bUsersOwn && st.st_uid != nUser)) {
    if (fdParent >= 0) close(fdParent);
    snprintf(szWhy, nWhy, "%s is missing or others can write to it", szParent);
    return -1;
  }
  if (mkdirat(fdParent, szName, 0700) != 0 && errno != EEXIST) {
    snprintf(szWhy, nWhy, "cannot make %s/%s (%s)", szParent, szName, strerror(errno));
    close(fdParent);
    return -1;
  }
  const int fd = openat(fdParent, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(fdParent);
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != nUser || (st.st_mode & 077) != 0) {
    if (fd >= 0) close(fd);
    snprintf(szWhy, nWhy, "%s/%s is not a directory of this user's alone", szParent, szName);
    return -1;
  }
  return fd;
}

// The user's lock directory: the first place that will do, chosen by the
// user id alone (never by $HOME or $XDG_RUNTIME_DIR, which differ for one
// user under sudo, cron or ssh). Its descriptor, or -1 (errno set) with the
// reasons in szWhy.
int OpenUserLockDir(uid_t nUser, char* szWhy, size_t nWhy) {
  char szUserRun[64], szTmpName[64];
  snprintf(szUserRun, sizeof szUserRun, "/run/user/%u", static_cast<unsigned>(nUser));
  snprintf(szTmpName, sizeof szTmpName, "orvex-locks-%u", static_cast<unsigned>(nUser));
  // The home directory of the password database; none when it has no entry.
  const struct passwd* pUser = getpwuid(nUser);
  const std::string home = pUser != nullptr && pUser->pw_dir != nullptr ? pUser->pw_dir : "";
  const struct {
    const char* szParent;
    const char* szName;
    bool bUsersOwn;
  } kPlaces[] = {
      {szUserRun, "orvex", true}, {home.c_str(), kHomeLockDir, false}, {"/tmp", szTmpName, false}};
  std::string whyAll;
  for (const auto& place : kPlaces) {
    char szOne[256];
    if (place.szParent[0] != '/') continue;
    const int fd =
        OpenLockDir(place.szParent, place.szName, place.bUsersOwn, nUser, szOne, sizeof szOne);
    if (fd >= 0) return fd;
    whyAll += whyAll.empty() ? szOne : std::string("; ") + szOne;
  }
  snprintf(szWhy, nWhy, "%s", whyAll.c_str());
  errno = EACCES;
  return -1;
}

// A write lock on the whole file fd, without waiting. 0, or -1 (errno set).
int LockWhole(int fd) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock);
}

// Opens and locks the lock file szName of fdLockDir. kLocked with the
// descriptor in *pFd, kBusy, kGone (RemoveStale took the file away between
// the open and the lock: the lock holds nothing), or kNoLock with szWhy.
int LockFile(int fdLockDir, const char* szName, int nFlags, uid_t nUser, int* pFd, char* szWhy,
             size_t nWhy) {
  const int fd = openat(fdLockDir, szName, nFlags, 0600);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != nUser) {
    const int nErrno = fd < 0 ? errno : EACCES;
    if (fd >= 0) close(fd);
    snprintf(szWhy, nWhy, "its lock file cannot be opened (%s)", strerror(nErrno));
    errno = nErrno;
    return kNoLock;
  }
  if (LockWhole(fd) != 0) {
    const int nErrno = errno;
    close(fd);
    errno = nErrno;
    if (nErrno == EACCES || nErrno == EAGAIN) return kBusy;
    snprintf(szWhy, nWhy, "its lock file cannot be locked (%s)", strerror(nErrno));
    return kNoLock;
  }
  struct stat stNamed;
  if (fstatat(fdLockDir, szName, &stNamed, AT_SYMLINK_NOFOLLOW) != 0 ||
      stNamed.st_ino != st.st_ino || stNamed.st_dev != st.st_dev) {
    close(fd);
    return kGone;
  }
  *pFd = fd;
  return kLocked;
}

}  // namespace

int DirectoryLock::Lock(const char* szDir, bool bCloseOnExec, int* pFd, char* szWhy, size_t nWhy) {
  *pFd = -1;
  struct stat stDir;
  const bool bFound = stat(szDir, &stDir) == 0;
  if (!bFound || !S_ISDIR(stDir.st_mode)) {
    const int nErrno = bFound ? ENOTDIR : errno;
    snprintf(szWhy, nWhy, "%s cannot be examined (%s)", szDir, strerror(nErrno));
    errno = nErrno;
    return kNoLock;
  }

  const uid_t nUser = geteuid();
  const int fdLockDir = OpenUserLockDir(nUser, szWhy, nWhy);
  if (fdLockDir < 0) return kNoLock;

  char szName[64];
  snprintf(szName, sizeof szName, "%llx-%llx.lock", static_cast<unsigned long long>(stDir.st_dev),
           static_cast<unsigned long long>(stDir.st_ino));
  const int nFlags =
      O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (bCloseOnExec ? O_CLOEXEC : 0);
  // Another run's RemoveStale holds a lock file that nobody else holds for
  // a moment: busy is believed after half a second of it.
  int nResult = kGone;
  for (int nTry = 0; nTry < 100 && (nResult == kGone || nResult == kBusy); ++nTry) {
    if (nResult == kBusy) {
      if (nTry >= 25) break;
      usleep(20 * 1000);
    }
    nResult = LockFile(fdLockDir, szName, nFlags, nUser, pFd, szWhy, nWhy);
  }
  const int nErrno = errno;
  close(fdLockDir);
  if (nResult == kGone) {
    snprintf(szWhy, nWhy, "its lock file keeps being removed");
    nResult = kNoLock;
  }
  errno = nErrno;
  return nResult;
}

// The work is done in a child process, which holds no record lock: its own
// lock on a file shows that no other process holds one, and closing its
// descriptors ends no lock of the caller's.
void DirectoryLock::RemoveStale() {
  char szWhy[256];
  const int fdLockDir = OpenUserLockDir(geteuid(), szWhy, sizeof szWhy);
  if (fdLockDir < 0) return;
  Subprocess child;
  const int nStarted = child.StartFunction(
      [fdLockDir]() -> int {
        DIR* pDir = fdopendir(fdLockDir);
        if (pDir == nullptr) return 0;
        while (const struct dirent* pEntry = readdir(pDir)) {
          const size_t nLength = strlen(pEntry->d_name);
          if (nLength < 5 || strcmp(pEntry->d_name + nLength - 5, ".lock") != 0) continue;
          const int fd = openat(fdLockDir, pEntry->d_name,
                                O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) continue;
          if (LockWhole(fd) == 0) unlinkat(fdLockDir, pEntry->d_name, 0);
          close(fd);
        }
        return 0;
      },
      Subprocess::Options());
  close(fdLockDir);
  if (nStarted == 0) child.WaitStatus();
}
