// DirectoryLock: one installation at a time in a directory, by a lock that
// only the installing user can take and that ends with the process that
// took it.
//
// Static members only. The lock of a directory is a POSIX record lock (a
// write lock on the whole file, fcntl F_SETLK) on a lock file of mode 0600,
// named after the device and inode numbers of the directory, in the
// installing user's lock directory. That directory, mode 0700 and owned by
// the effective user, is the first of "/run/user/<uid>/orvex" (when
// "/run/user/<uid>" exists and is the user's own), "<home>/.orvex-locks"
// (the home directory that the password database gives for the uid) and
// "/tmp/orvex-locks-<uid>" that can be made or found so, inside a parent
// that no other user can write to (or a sticky one): another user can
// neither open the lock file nor put a file or link of its own in its place.
// The place depends on the user id alone, never on the environment, so that
// every program of the kit that locks (the launcher, the staged install)
// finds the same one for the same user; one that another user made first
// (a squatted "/tmp/orvex-locks-<uid>") is passed over. Nothing is created
// in the locked directory itself, which need not be readable.
//
// A record lock belongs to the process, not to its descriptor: it survives
// the replacement of the process image by exec when the descriptor is kept
// open across it, and no child process ever has it, whatever descriptors it
// inherits (a daemon started by the installation does not keep the
// directory locked). The same process may lock one directory twice (a
// launcher and the second stage that replaced it); closing any descriptor
// of the lock file ends the process's lock. Another process's lock shows as
// busy within half a second: nobody waits for it to end.

#ifndef SYS_DIRECTORYLOCK_H_
#define SYS_DIRECTORYLOCK_H_

#include <stddef.h>

class DirectoryLock {
 public:
  DirectoryLock() = delete;

  // Results of Lock.
  enum { kLocked = 0, kBusy = 1, kNoLock = 2 };

  // Locks the directory szDir ("." for the current one). kLocked: *pFd
  // holds the lock file's descriptor, close-on-exec when bCloseOnExec, which
  // the caller keeps open for as long as the lock is to last. kBusy: another
  // process holds the lock. kNoLock: no lock could be taken; szWhy (nWhy
  // bytes) tells why (for each place tried), and errno is set: only when no
  // place will do. *pFd is -1 unless kLocked.
  static int Lock(const char* szDir, bool bCloseOnExec, int* pFd, char* szWhy, size_t nWhy);

  // Removes the user's lock files that no process holds, so that one file
  // per directory ever locked does not pile up. Works from a child process,
  // which it waits for; the caller's own locks stay. Prints nothing.
  static void RemoveStale();
};

#endif  // SYS_DIRECTORYLOCK_H_
