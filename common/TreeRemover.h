// TreeRemover: removes a file or a whole directory tree without following
// symbolic links, with system calls that are safe in a signal handler (no
// heap, no stdio), so that a handler can remove what an interrupted run made.
//
// A link is removed itself, never followed.
//
// Static members only; no state is kept between calls.
#ifndef COMMON_TREEREMOVER_H_
#define COMMON_TREEREMOVER_H_

class TreeRemover {
 public:
  TreeRemover() = delete;

  // Removes szName, relative to the directory open as nDirFd (AT_FDCWD for
  // the current one). Returns 0 when nothing is left at szName (also when
  // nothing was there), -1 when something could not go (errno set).
  static int RemoveAt(int nDirFd, const char* szName);

  // RemoveAt for a path.
  static int Remove(const char* szPath);
};

#endif  // COMMON_TREEREMOVER_H_
