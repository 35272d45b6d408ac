#include "sys/ScopedFd.h"

#include <errno.h>
#include <unistd.h>

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

ScopedFd::~ScopedFd() { Reset(); }

int ScopedFd::Close() {
  if (m_fd < 0) return 0;
  const int rc = close(m_fd);
  m_fd = -1;
  return rc;
}

void ScopedFd::Reset(int fd) {
  const int saved = errno;
  Close();
  errno = saved;
  m_fd = fd;
}

int ScopedFd::Release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}
