// NoFollowPath: entries below a directory descriptor, reached a name at a
// time without following a symbolic link, for the install transaction, which
// must never write or remove anything outside the install directory, whoever
// else can write in it.
//
// Paths here are plain names joined by '/', relative to the descriptor. A
// problem is described in words that follow the path in a message ("is a
// symbolic link", "cannot be opened (Permission denied)"). Static members
// only; nothing is printed.
#ifndef INSTALLER_NOFOLLOWPATH_H_
#define INSTALLER_NOFOLLOWPATH_H_

#include <fcntl.h>

#include <string>

#include "sys/ScopedFd.h"

class NoFollowPath {
 public:
  NoFollowPath() = delete;

  // How a directory is opened: never through a link, closed on exec.
  static const int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

  // " (<strerror of nErr>)", the end of a message about a failed call.
  static std::string Reason(int nErr);

  // Whether szLeaf exists in nDirFd (a link counts as itself).
  static bool ExistsAt(int nDirFd, const std::string& szLeaf);

  // What stands at szLeaf in nDirFd where a directory should: "is missing",
  // "is a symbolic link", "is not a directory", or "cannot be opened (...)"
  // with nOpenErr.
  static std::string NotADirectory(int nDirFd, const std::string& szLeaf, int nOpenErr);

  // Opens the directory szPath ("" for nRootFd itself) below nRootFd into
  // *pFd. 0, or -1 with errno and *pProblem saying which part is not a
  // directory and what it is.
  static int OpenDir(int nRootFd, const std::string& szPath, ScopedFd* pFd, std::string* pProblem);

  // OpenDir for the directory that holds szName; *pLeaf is szName's last
  // part.
  static int OpenParent(int nRootFd, const std::string& szName, ScopedFd* pFd, std::string* pLeaf,
                        std::string* pProblem);

  // Whether szName below nRootFd (-1: none) exists, bDir: as a directory.
  static bool Exists(int nRootFd, const std::string& szName, bool bDir);

  // TreeRemover::RemoveAt of szLeaf in nDirFd. 0, or -1 with errno and the
  // path of the first entry that stayed, relative to szLeaf, in *pWhere.
  static int Remove(int nDirFd, const std::string& szLeaf, std::string* pWhere);

  // Renames szFrom in nFromFd to szBase in nToFd, or to "<szBase>.2", ".3"
  // ... (up to 100) when taken, never over an existing entry. 0 with the
  // name used in *pName, or -1 with errno.
  static int MoveAside(int nFromFd, const std::string& szFrom, int nToFd, const std::string& szBase,
                       std::string* pName);

  // Whether szName is a relative path of plain names, none "." or "..": what
  // a journal may name.
  static bool IsPlainRelative(const std::string& szName);
};

#endif  // INSTALLER_NOFOLLOWPATH_H_
