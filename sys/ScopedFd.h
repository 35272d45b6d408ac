// ScopedFd: owns one file descriptor and closes it when it goes, on every
// path out of the scope that opened it.
//
// Holds -1 for none. Not copyable; a move hands the descriptor on. Errors of
// the close in the destructor are not reported: a caller that must know
// (a file written) calls Close() and reads its result.
#ifndef SYS_SCOPEDFD_H_
#define SYS_SCOPEDFD_H_

class ScopedFd {
 public:
  // Takes ownership of fd (-1 for none).
  explicit ScopedFd(int fd = -1) : m_fd(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : m_fd(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ~ScopedFd();

  // The descriptor, still owned here; -1 for none.
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

  // Closes the descriptor now (none is then held). Returns close's result:
  // 0, or -1 with errno set; 0 when none was held.
  int Close();

  // Closes the one held and takes ownership of fd (-1 for none). errno is
  // kept as it was.
  void Reset(int fd = -1);

  // Gives the descriptor up without closing it: the caller owns the result
  // (-1 for none).
  int Release();

 private:
  int m_fd;
};

#endif  // SYS_SCOPEDFD_H_
