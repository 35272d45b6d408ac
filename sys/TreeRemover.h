// TreeRemover: removes a file or a whole directory tree without following
// symbolic links, with system calls that are safe in a signal handler (no
// heap, no stdio, no locks), so that a handler can remove what an
// interrupted run made.
//
// A link is removed itself, never followed. Trees of any depth go, with a
// bounded number of descriptors open (at most 16 beyond the caller's): a
// directory deeper than that is moved up into the directory being removed
// (a rename on the same file system) and removed from there, so an entry
// that stays may be found under a name ".removing-<n>" of the tree's top.
// The tree's mount is never left: a file system mounted inside it stays,
// and so does the directory it is mounted on (a bind mount of the tree's
// own file system is told apart on kernels with openat2, 5.6 and later).
//
// Static members only; no state is kept between calls.
#ifndef SYS_TREEREMOVER_H_
#define SYS_TREEREMOVER_H_

#include <stddef.h>

class TreeRemover {
 public:
  TreeRemover() = delete;

  // Removes szName, relative to the directory open as nDirFd (AT_FDCWD for
  // the current one). Returns 0 when nothing is left at szName (also when
  // nothing was there), -1 when something could not go: errno then says
  // why the first entry that stayed could not be removed, and szWhere
  // (nWhere bytes; null or 0 for no report) holds its path relative to
  // szName ("" for szName itself), cut short to fit.
  static int RemoveAt(int nDirFd, const char* szName, char* szWhere, size_t nWhere);

  // RemoveAt without the report of what stayed.
  static int RemoveAt(int nDirFd, const char* szName);

  // RemoveAt for a path.
  static int Remove(const char* szPath);
};

#endif  // SYS_TREEREMOVER_H_
