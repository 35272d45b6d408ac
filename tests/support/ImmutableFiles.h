// ImmutableFiles: files and directories made immutable (the file system's
// "i" attribute: not even root can remove, rename or change them) for the
// length of a test, made changeable again when the object goes, wherever
// they were moved meanwhile, so that the temporary directory holding them
// can be removed. A descriptor of each stays open until then.
//
// Needs root (CAP_LINUX_IMMUTABLE) and a file system that keeps the
// attribute (ext4, tmpfs, xfs, btrfs).
#ifndef TESTS_SUPPORT_IMMUTABLEFILES_H_
#define TESTS_SUPPORT_IMMUTABLEFILES_H_

#include <string>
#include <vector>

namespace orvex_test {

class ImmutableFiles {
 public:
  ImmutableFiles() = default;
  ImmutableFiles(const ImmutableFiles&) = delete;
  ImmutableFiles& operator=(const ImmutableFiles&) = delete;
  // Clears the attribute of everything Add made immutable.
  ~ImmutableFiles();

  // "" when files in dir can be made immutable here, else why not (for
  // GTEST_SKIP): not root, or the file system keeps no such attribute.
  static std::string WhyNotIn(const std::string& dir);

  // Makes path (a file or a directory, not followed when a link)
  // immutable. False, with a test failure added, when it cannot.
  bool Add(const std::string& path);
  // Add for name in the directory open as dirfd.
  bool AddAt(int dirfd, const std::string& name);

 private:
  std::vector<int> fds_;
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_IMMUTABLEFILES_H_
