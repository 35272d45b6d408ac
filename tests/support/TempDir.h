// TempDir: a fresh directory for one test, removed with all it holds when the
// object goes. Tests that need the current directory inside it use Enter().
#ifndef TESTS_SUPPORT_TEMPDIR_H_
#define TESTS_SUPPORT_TEMPDIR_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvex_test {

class TempDir {
 public:
  // Makes "<$TMPDIR or /tmp>/orvex-<tag>-XXXXXX"; aborts the test run when it
  // cannot.
  explicit TempDir(const std::string& tag = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Goes back to the directory Enter() left, then removes the tree (after
  // making it writable again).
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Sub(const std::string& name) const;

  // Makes the temporary directory the current one until destruction.
  void Enter();

 private:
  std::string path_;
  std::string saved_cwd_;
};

// Small file helpers; each aborts the test (ADD_FAILURE) when the system call
// fails.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);  // "" when unreadable
bool PathExists(const std::string& path);       // lstat succeeds
void MakeDirs(const std::string& path);         // mkdir -p, mode 0755
void RemoveTree(const std::string& path);       // rm -rf

// Makes dir/name, dir/name/name, ... levels directories deep, by
// descriptors (paths far longer than PATH_MAX are fine), and calls
// at(fd, level) for each level made (1 to levels), fd open on it.
void MakeDeepTree(const std::string& dir, const std::string& name, int levels,
                  const std::function<void(int fd, int level)>& at);

// The names in dir without "." and "..", sorted byte by byte; none when dir
// cannot be read.
std::vector<std::string> DirNames(const std::string& dir);

// The "Name=Value" lines of a file (lines starting with '#' left out), the
// last value of a name winning; empty when the file is unreadable.
std::map<std::string, std::string> ReadKeyValues(const std::string& path);

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_TEMPDIR_H_
