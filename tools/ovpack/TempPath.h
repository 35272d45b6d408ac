// TempPath: a temporary file or directory of ovpack's, made with a fresh
// unique name and removed (a directory with all it holds) when the object
// goes, unless Keep() was called. Every temporary path of ovpack is made
// here, so that every failure and interruption removes it.
#ifndef TOOLS_OVPACK_TEMPPATH_H_
#define TOOLS_OVPACK_TEMPPATH_H_

#include <string>

class TempPath {
 public:
  TempPath() = default;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  // Removes the path unless kept; closes the file descriptor of MakeFile
  // if the caller has not taken it.
  ~TempPath();

  // $TMPDIR, or /tmp when it is unset or empty.
  static std::string TmpDir();

  // Creates a new file "<dir>/<prefix>XXXXXX" (mode 0600) and opens it for
  // writing and reading. Returns the descriptor (the caller may close it
  // through Close, else the destructor does), or -1 with a message printed.
  int MakeFile(const std::string& dir, const std::string& prefix);
  // Creates a new directory "<dir>/<prefix>XXXXXX" (mode 0700). Returns 0,
  // or -1 with a message printed.
  int MakeDir(const std::string& dir, const std::string& prefix);

  // Closes the descriptor of MakeFile. Returns close's result (errno set).
  int Close();
  // The path stays; the object forgets it.
  void Keep() { m_path.clear(); }

  const std::string& path() const { return m_path; }
  int fd() const { return m_fd; }

 private:
  std::string m_path;
  bool m_bDir = false;
  int m_fd = -1;
};

#endif  // TOOLS_OVPACK_TEMPPATH_H_
