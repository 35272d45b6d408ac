#include "sys/TreeRemover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Directories held open at once, the top one included.
const int kLevels = 16;
// Names tried for a directory moved up before the move counts as failed.
const int kMoveTries = 1000;

// One open directory of the walk and the unread part of its listing.
struct Level {
  int fd;
  int bProgress;              // an entry went (or was moved up) in this pass
  long nPos;                  // the next entry in buf
  long nLen;                  // the bytes in buf
  char szName[NAME_MAX + 1];  // its name in the level above
  char buf[1024] __attribute__((aligned(8)));
};

// The whole state of one removal; it lives on the caller's stack.
struct Removal {
  Level levels[kLevels];
  int nDepth;            // the level being read
  dev_t nDev;            // the file system not to leave
  unsigned long nMoved;  // the number in the next ".removing-<n>"
  int nErr;              // why the first entry stayed, 0 while none did
  char* szWhere;
  size_t nWhere;
};

void Append(char* szDest, size_t nSize, size_t* pLen, const char* szSrc) {
  for (; *szSrc != '\0' && *pLen + 1 < nSize; ++szSrc) szDest[(*pLen)++] = *szSrc;
  szDest[*pLen] = '\0';
}

// Keeps errno as the reason and the path of szName (null for the level
// being read itself) as the first entry that stayed, unless one did
// already.
void Stayed(Removal* r, const char* szName) {
  if (r->nErr != 0) return;
  r->nErr = errno != 0 ? errno : EIO;
  if (r->szWhere == nullptr || r->nWhere == 0) return;
  size_t nLen = 0;
  r->szWhere[0] = '\0';
  for (int i = 1; i <= r->nDepth; ++i) {
    if (i > 1) Append(r->szWhere, r->nWhere, &nLen, "/");
    Append(r->szWhere, r->nWhere, &nLen, r->levels[i].szName);
  }
  if (szName != nullptr) {
    if (nLen > 0) Append(r->szWhere, r->nWhere, &nLen, "/");
    Append(r->szWhere, r->nWhere, &nLen, szName);
  }
}

// Opens the directory szName in nDirFd without following a link and
// without crossing into another mount (EXDEV), bind mounts of the same file
// system included. Kernels before openat2 get the plain open; the caller
// compares devices then.
int OpenSubdir(int nDirFd, const char* szName) {
  const int nFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = nFlags;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, nDirFd, szName, &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = openat(nDirFd, szName, nFlags);
  return fd;
}

// Moves the directory szName of the deepest level to the top one, under a
// name of its own there. 0, or -1 with errno.
int MoveUp(Removal* r, int nFromFd, const char* szName) {
  char szNew[32];
  for (int nTry = 0; nTry < kMoveTries; ++nTry) {
    // ".removing-<n>", the number written out by hand (no stdio here).
    char szDigits[24];
    int nDigits = 0;
    unsigned long n = r->nMoved++;
    do {
      szDigits[nDigits++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    size_t nLen = 0;
    szNew[0] = '\0';
    Append(szNew, sizeof szNew, &nLen, ".removing-");
    while (nDigits > 0) szNew[nLen++] = szDigits[--nDigits];
    szNew[nLen] = '\0';
    // A name taken by a directory that is not empty or by a file is
    // skipped; an empty directory in its place is part of the tree and may
    // go.
    if (renameat(nFromFd, szName, r->levels[0].fd, szNew) == 0) return 0;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The entry d of the level being read could not be opened as a directory
// (nOpenErr; nErr is why it could not be unlinked): it goes if it can, else
// it stays.
void NotOpened(Removal* r, const struct dirent64* d, int nErr, int nOpenErr) {
  Level* pLevel = &r->levels[r->nDepth];
  const char* szName = d->d_name;
  if (nOpenErr == ENOENT) return;
  if (nOpenErr == ENOTDIR || nOpenErr == ELOOP) {
    // Not a directory after all (or no longer): a file or a link that
    // could not be unlinked, or that took a directory's place.
    if (unlinkat(pLevel->fd, szName, 0) == 0) {
      pLevel->bProgress = 1;
      return;
    }
    if (d->d_type != DT_DIR) errno = nErr;
  } else {
    if (unlinkat(pLevel->fd, szName, AT_REMOVEDIR) == 0) {
      pLevel->bProgress = 1;  // an empty directory that could not be read
      return;
    }
    // A mount point stays, and rmdir says why (busy); anything else
    // stays for the reason it could not be opened.
    if (nOpenErr != EXDEV) errno = nOpenErr;
  }
  Stayed(r, szName);
}

// Takes the directory szName of the level being read, open as fd, as the
// next level; or moves it up, when the levels are all in use. Closes fd
// unless it becomes a level.
void Descend(Removal* r, int fd, const char* szName) {
  Level* pLevel = &r->levels[r->nDepth];
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_dev != r->nDev) {
    // Another file system, mounted here (seen so by a kernel without
    // openat2): it stays, and so does this directory (rmdir says why).
    close(fd);
    if (unlinkat(pLevel->fd, szName, AT_REMOVEDIR) == 0) {
      pLevel->bProgress = 1;
      return;
    }
    Stayed(r, szName);
    return;
  }
  size_t nLen = strlen(szName);
  if (r->nDepth + 1 == kLevels || nLen >= sizeof pLevel->szName) {
    close(fd);
    if (MoveUp(r, pLevel->fd, szName) == 0) {
      pLevel->bProgress = 1;
      r->levels[0].bProgress = 1;
    } else {
      Stayed(r, szName);
    }
    return;
  }
  Level* pNext = &r->levels[++r->nDepth];
  pNext->fd = fd;
  pNext->bProgress = 0;
  pNext->nPos = pNext->nLen = 0;
  memcpy(pNext->szName, szName, nLen + 1);
}

// Deals with the entry d of the level being read: removes a file, or
// opens a directory as the next level (NotOpened, Descend).
void Visit(Removal* r, const struct dirent64* d) {
  Level* pLevel = &r->levels[r->nDepth];
  const char* szName = d->d_name;
  if (d->d_type != DT_DIR) {
    if (unlinkat(pLevel->fd, szName, 0) == 0) {
      pLevel->bProgress = 1;
      return;
    }
    // Linux says EISDIR for a directory, POSIX allows EPERM.
    if (errno == ENOENT) return;
    if (errno != EISDIR && !(errno == EPERM && d->d_type == DT_UNKNOWN)) {
      Stayed(r, szName);
      return;
    }
  }
  int nErr = errno;
  int fd = OpenSubdir(pLevel->fd, szName);
  if (fd < 0) {
    NotOpened(r, d, nErr, errno);
  } else {
    Descend(r, fd, szName);
  }
}

// Removes what the top level holds, depth first, and then the top itself
// (szName in nDirFd). Closes every level's descriptor. 0 when the top is
// gone.
int Walk(Removal* r, int nDirFd, const char* szName) {
  for (;;) {
    Level* pLevel = &r->levels[r->nDepth];
    if (pLevel->nPos < pLevel->nLen) {
      const struct dirent64* d =
          reinterpret_cast<const struct dirent64*>(pLevel->buf + pLevel->nPos);
      pLevel->nPos += d->d_reclen;
      if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) Visit(r, d);
      continue;
    }
    ssize_t n = getdents64(pLevel->fd, pLevel->buf, sizeof pLevel->buf);
    if (n > 0) {
      pLevel->nPos = 0;
      pLevel->nLen = n;
      continue;
    }
    if (n < 0) Stayed(r, nullptr);  // cannot be read on
    // The end of a pass over this directory.
    const int nParentFd = r->nDepth == 0 ? nDirFd : r->levels[r->nDepth - 1].fd;
    const char* szLeaf = r->nDepth == 0 ? szName : pLevel->szName;
    int bGone = unlinkat(nParentFd, szLeaf, AT_REMOVEDIR) == 0 || errno == ENOENT;
    if (!bGone && n == 0 && pLevel->bProgress && (errno == ENOTEMPTY || errno == EEXIST)) {
      // Removing entries while reading may make the kernel skip some, and
      // directories moved up arrive meanwhile: read it again while a pass
      // changes something.
      pLevel->bProgress = 0;
      pLevel->nPos = pLevel->nLen = 0;
      if (lseek(pLevel->fd, 0, SEEK_SET) == 0) continue;
    }
    if (!bGone) Stayed(r, nullptr);
    close(pLevel->fd);
    if (r->nDepth == 0) return bGone ? 0 : -1;
    --r->nDepth;
    if (bGone) r->levels[r->nDepth].bProgress = 1;
  }
}

}  // namespace

int TreeRemover::RemoveAt(int nDirFd, const char* szName, char* szWhere, size_t nWhere) {
  if (szWhere != nullptr && nWhere > 0) szWhere[0] = '\0';
  if (unlinkat(nDirFd, szName, 0) == 0 || errno == ENOENT) return 0;
  int nErr = errno;
  if (nErr != EISDIR && nErr != EPERM) return -1;
  int fd = openat(nDirFd, szName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd < 0 && errno == ENOTDIR) {
      errno = nErr;  // a file (or link) that cannot be unlinked
    } else if (unlinkat(nDirFd, szName, AT_REMOVEDIR) == 0) {
      if (fd >= 0) close(fd);
      return 0;
    }
    nErr = errno;
    if (fd >= 0) close(fd);
    errno = nErr;
    return -1;
  }
  Removal r;
  r.levels[0].fd = fd;
  r.levels[0].bProgress = 0;
  r.levels[0].nPos = r.levels[0].nLen = 0;
  r.levels[0].szName[0] = '\0';
  r.nDepth = 0;
  r.nDev = st.st_dev;
  r.nMoved = 0;
  r.nErr = 0;
  r.szWhere = szWhere;
  r.nWhere = nWhere;
  if (Walk(&r, nDirFd, szName) == 0) return 0;
  errno = r.nErr;
  return -1;
}

int TreeRemover::RemoveAt(int nDirFd, const char* szName) {
  return RemoveAt(nDirFd, szName, nullptr, 0);
}

int TreeRemover::Remove(const char* szPath) { return RemoveAt(AT_FDCWD, szPath, nullptr, 0); }
