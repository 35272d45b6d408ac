/*
 * Reaches, tests, removes and renames entries below a directory descriptor without following
 * links. OpenDir walks a path one part at a time, opening each directory relative to the one
 * before, and OpenParent uses it to split a name into an open parent and a last part for calls
 * that work on single names. Failures come back as errno plus words for a message, so errno is
 * saved wherever a later call could change it.
 */
#include "installer/NoFollowPath.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sys/TreeRemover.h"

std::string NoFollowPath::Reason(int nErr) { return std::string(" (") + strerror(nErr) + ")"; }

bool NoFollowPath::ExistsAt(int nDirFd, const std::string& szLeaf) {
  struct stat st;
  return fstatat(nDirFd, szLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Looks at the entry again because the errno of the failed open does not reliably tell a link from
// a plain file. nOpenErr is used only when a directory does stand there.
std::string NoFollowPath::NotADirectory(int nDirFd, const std::string& szLeaf, int nOpenErr) {
  struct stat st;
  if (fstatat(nDirFd, szLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "is missing" : "cannot be examined" + Reason(errno);
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  return "cannot be opened" + Reason(nOpenErr);
}

int NoFollowPath::OpenDir(int nRootFd, const std::string& szPath, ScopedFd* pFd,
                          std::string* pProblem) {
  // A duplicate, so that *pFd can be replaced at each step while the caller keeps nRootFd.
  pFd->Reset(fcntl(nRootFd, F_DUPFD_CLOEXEC, 0));
  if (!pFd->valid()) {
    *pProblem = (szPath.empty() ? "." : szPath) + " cannot be opened" + Reason(errno);
    return -1;
  }
  size_t nPos = 0;
  while (nPos < szPath.size()) {
    // For the last part find gives npos, which min turns into the path's length: "a/bc" yields "a"
    // (0 to 1), then "bc" (2 to 4), and nPos 5 ends the loop.
    size_t nEnd = std::min(szPath.find('/', nPos), szPath.size());
    const std::string szPart = szPath.substr(nPos, nEnd - nPos);
    int fd = openat(pFd->get(), szPart.c_str(), kDirFlags);
    if (fd < 0) {
      int nErr = errno;
      *pProblem = szPath.substr(0, nEnd) + " " + NotADirectory(pFd->get(), szPart, nErr);
      errno = nErr;
      return -1;
    }
    pFd->Reset(fd);
    nPos = nEnd + 1;
  }
  return 0;
}

int NoFollowPath::OpenParent(int nRootFd, const std::string& szName, ScopedFd* pFd,
                             std::string* pLeaf, std::string* pProblem) {
  // "a/b/c" opens "a/b" with leaf "c"; a bare "c" opens the root itself.
  size_t n = szName.rfind('/');
  *pLeaf = n == std::string::npos ? szName : szName.substr(n + 1);
  return OpenDir(nRootFd, n == std::string::npos ? "" : szName.substr(0, n), pFd, pProblem);
}

bool NoFollowPath::Exists(int nRootFd, const std::string& szName, bool bDir) {
  ScopedFd parent;
  std::string szLeaf, szProblem;
  struct stat st;
  return nRootFd >= 0 && OpenParent(nRootFd, szName, &parent, &szLeaf, &szProblem) == 0 &&
         fstatat(parent.get(), szLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         (!bDir || S_ISDIR(st.st_mode));
}

int NoFollowPath::Remove(int nDirFd, const std::string& szLeaf, std::string* pWhere) {
  char szWhere[4096];
  if (TreeRemover::RemoveAt(nDirFd, szLeaf.c_str(), szWhere, sizeof szWhere) == 0) return 0;
  int nErr = errno;
  *pWhere = szWhere;
  errno = nErr;
  return -1;
}

int NoFollowPath::MoveAside(int nFromFd, const std::string& szFrom, int nToFd,
                            const std::string& szBase, std::string* pName) {
  for (int n = 1; n <= 100; ++n) {
    const std::string szName = n == 1 ? szBase : szBase + "." + std::to_string(n);
    int nResult = renameat2(nFromFd, szFrom.c_str(), nToFd, szName.c_str(), RENAME_NOREPLACE);
    if (nResult != 0 && errno == EINVAL) {
      // A file system without RENAME_NOREPLACE.
      if (ExistsAt(nToFd, szName)) {
        // Reported as a taken name, so that the loop goes on to the next number.
        errno = EEXIST;
      } else {
        nResult = renameat(nFromFd, szFrom.c_str(), nToFd, szName.c_str());
      }
    }
    if (nResult == 0) {
      *pName = szName;
      return 0;
    }
    // Only a taken name is worth another try. After ".100" the loop ends with errno still EEXIST.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool NoFollowPath::IsPlainRelative(const std::string& szName) {
  if (szName.empty() || szName[0] == '/') return false;
  size_t nPos = 0;
  for (;;) {
    size_t nEnd = szName.find('/', nPos);
    // With no further slash the count is npos, which takes the rest. An empty part refuses "a//b"
    // and "a/" too.
    std::string szPart = szName.substr(nPos, nEnd == std::string::npos ? nEnd : nEnd - nPos);
    if (szPart.empty() || szPart == "." || szPart == "..") return false;
    if (nEnd == std::string::npos) return true;
    nPos = nEnd + 1;
  }
}
