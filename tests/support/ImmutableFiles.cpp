/*
 * Sets the immutable attribute through open descriptors and keeps each one in fds_, so that the
 * destructor reaches the same file even after a rename. WhyNotIn tries the whole cycle on a probe
 * file first, while Add and AddAt report a failure to the running test.
 */
#include "tests/support/ImmutableFiles.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace orvex_test {

namespace {

// Sets or clears the immutable attribute of the file open as fd. 0, or -1
// with errno.
int SetImmutable(int fd, bool on) {
  int flags = 0;
  // Reads the present flags first, because the set call replaces them all and would otherwise drop
  // the file's other attributes.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return -1;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

}  // namespace

ImmutableFiles::~ImmutableFiles() {
  for (int fd : fds_) {
    SetImmutable(fd, false);
    close(fd);
  }
}

std::string ImmutableFiles::WhyNotIn(const std::string& dir) {
  if (geteuid() != 0) return "making files immutable needs root";
  const std::string probe = dir + "/.immutable-probe";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + probe + ": " + strerror(errno);
  std::string why;
  if (SetImmutable(fd, true) != 0) {
    why = "the file system of " + dir + " keeps no immutable attribute (" + strerror(errno) + ")";
  } else if (unlink(probe.c_str()) == 0) {
    why = "an immutable file in " + dir + " can be removed";
  }
  // The attribute must go before the unlink below, or the probe itself could not be removed.
  SetImmutable(fd, false);
  close(fd);
  unlink(probe.c_str());
  return why;
}

bool ImmutableFiles::Add(const std::string& path) { return AddAt(AT_FDCWD, path); }

bool ImmutableFiles::AddAt(int dirfd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when name is a FIFO.
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || SetImmutable(fd, true) != 0) {
    ADD_FAILURE() << "cannot make " << name << " immutable: " << strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  fds_.push_back(fd);
  return true;
}

}  // namespace orvex_test
