#include "installer/InstallDirTrust.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace {

// As many links as the kernel follows in one path before ELOOP.
const int kMaxLinks = 40;

// A directory reached by the walk: its resolved path, free of links.
struct Dir {
  std::string szPath;
  struct stat st;
};

std::string UserName(uid_t nUid) {
  struct passwd* pw = getpwuid(nUid);
  return pw != nullptr ? pw->pw_name : std::to_string(nUid);
}

std::string GroupName(gid_t nGid) {
  struct group* gr = getgrgid(nGid);
  return gr != nullptr ? gr->gr_name : std::to_string(nGid);
}

std::string Join(const std::string& szDir, const std::string& szName) {
  return szDir == "/" ? "/" + szName : szDir + "/" + szName;
}

// The parts of szPath between slashes, in order, empty ones left out.
std::deque<std::string> Parts(const std::string& szPath) {
  std::deque<std::string> parts;
  size_t nPos = 0;
  while (nPos <= szPath.size()) {
    size_t nEnd = szPath.find('/', nPos);
    if (nEnd == std::string::npos) nEnd = szPath.size();
    if (nEnd > nPos) parts.push_back(szPath.substr(nPos, nEnd - nPos));
    nPos = nEnd + 1;
  }
  return parts;
}

bool Writable(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Who other than root can change the directory d, "" for nobody. The sticky
// bit protects the entries of a directory that others may write
// (bStickyProtects, for a directory whose entry is used; the caller then
// checks the entry's owner), not the install directory itself.
std::string WhoCanChange(const Dir& d, bool bStickyProtects) {
  if (d.st.st_uid != 0) return d.szPath + " is owned by user " + UserName(d.st.st_uid);
  if (!Writable(d.st) || (bStickyProtects && (d.st.st_mode & S_ISVTX) != 0)) return "";
  if ((d.st.st_mode & S_IWOTH) != 0) return d.szPath + " is writable by every user";
  return d.szPath + " is writable by group " + GroupName(d.st.st_gid);
}

int Trusted(std::string* pReason) {
  if (pReason != nullptr) pReason->clear();
  return 1;
}

int NotTrusted(const std::string& szWhy, std::string* pReason) {
  if (pReason != nullptr) *pReason = szWhy;
  return 0;
}

int Unknown(const std::string& szPath, int nErr, std::string* pReason) {
  if (pReason != nullptr) *pReason = szPath + ": " + strerror(nErr);
  errno = nErr;
  return -1;
}

// Puts the parts of the link szPath's target in front of *pTodo, and goes
// back to "/" for an absolute one. 0, or the errno of the failure.
int FollowLink(const std::string& szPath, std::deque<std::string>* pTodo, std::vector<Dir>* pDirs) {
  char szBuf[PATH_MAX + 1];
  ssize_t n = readlink(szPath.c_str(), szBuf, sizeof szBuf);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == sizeof szBuf) return ENAMETOOLONG;
  std::string szTarget(szBuf, static_cast<size_t>(n));
  if (szTarget.empty()) return ENOENT;
  std::deque<std::string> parts = Parts(szTarget);
  pTodo->insert(pTodo->begin(), parts.begin(), parts.end());
  if (szTarget[0] == '/') pDirs->resize(1);
  return 0;
}

}  // namespace

int InstallDirTrust::Check(const std::string& szInstallDir, std::string* pReason) {
  if (geteuid() != 0) return Trusted(pReason);
  if (szInstallDir.empty() || szInstallDir[0] != '/') {
    if (pReason != nullptr) *pReason = szInstallDir + " is not an absolute path";
    errno = EINVAL;
    return -1;
  }

  // The directories from "/" to where the walk stands.
  std::vector<Dir> dirs(1);
  dirs[0].szPath = "/";
  if (lstat("/", &dirs[0].st) != 0) return Unknown("/", errno, pReason);

  std::deque<std::string> todo = Parts(szInstallDir);
  int nLinks = 0;
  while (!todo.empty()) {
    std::string szName = todo.front();
    todo.pop_front();
    if (szName == ".") continue;
    if (szName == "..") {
      // Fixed by the system: whoever may write the directory left cannot
      // change where its ".." leads.
      if (dirs.size() > 1) dirs.pop_back();
      continue;
    }

    // An entry of the directory is used: whoever may change the directory
    // may change what the entry is.
    const Dir& holder = dirs.back();
    std::string szWho = WhoCanChange(holder, true);
    if (!szWho.empty()) return NotTrusted(szWho, pReason);

    std::string szPath = Join(holder.szPath, szName);
    struct stat st;
    if (lstat(szPath.c_str(), &st) != 0) {
      // The installer makes the rest of the path itself.
      if (errno == ENOENT) return Trusted(pReason);
      return Unknown(szPath, errno, pReason);
    }
    if (Writable(holder.st) && st.st_uid != 0) {
      // In a sticky directory that others may write, the entry's owner may
      // replace it.
      return NotTrusted(szPath + " is owned by user " + UserName(st.st_uid), pReason);
    }

    if (S_ISLNK(st.st_mode)) {
      int nErr = ++nLinks > kMaxLinks ? ELOOP : FollowLink(szPath, &todo, &dirs);
      if (nErr != 0) return Unknown(szPath, nErr, pReason);
    } else if (S_ISDIR(st.st_mode)) {
      dirs.push_back(Dir{szPath, st});
    } else {
      return Unknown(szPath, ENOTDIR, pReason);
    }
  }

  std::string szWho = WhoCanChange(dirs.back(), false);
  if (!szWho.empty()) return NotTrusted(szWho, pReason);
  return Trusted(pReason);
}
