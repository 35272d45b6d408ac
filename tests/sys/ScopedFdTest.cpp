#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

#include "sys/ScopedFd.h"

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Two ends of a fresh pipe: descriptors known to be open.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(0, pipe(fds)); }
};

// Every way out of an owner's life: the descriptor is closed exactly when
// the owner gave it up neither by Release nor to another owner.
TEST(ScopedFdTest, ClosesOnEveryWayOut) {
  {
    Pipe p;
    { ScopedFd fd(p.fds[0]); }
    EXPECT_FALSE(IsOpen(p.fds[0])) << "scope end";
    close(p.fds[1]);
  }
  {
    Pipe p;
    ScopedFd fd(p.fds[0]);
    fd.Reset(p.fds[1]);
    EXPECT_FALSE(IsOpen(p.fds[0])) << "Reset closes the one held";
    EXPECT_TRUE(IsOpen(p.fds[1])) << "Reset takes the new one";
    EXPECT_EQ(0, fd.Close());
    EXPECT_FALSE(IsOpen(p.fds[1])) << "Close";
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(0, fd.Close()) << "a second Close has nothing to close";
  }
  {
    Pipe p;
    int kept = -1;
    {
      ScopedFd fd(p.fds[0]);
      kept = fd.Release();
      EXPECT_EQ(-1, fd.get());
    }
    EXPECT_EQ(p.fds[0], kept);
    EXPECT_TRUE(IsOpen(kept)) << "Release";
    close(kept);
    close(p.fds[1]);
  }
  {
    Pipe p;
    ScopedFd to;
    {
      ScopedFd from(p.fds[0]);
      to = std::move(from);
    }
    EXPECT_TRUE(IsOpen(p.fds[0])) << "moved away before the scope ended";
    ScopedFd last(std::move(to));
    EXPECT_EQ(p.fds[0], last.get());
    EXPECT_EQ(-1, to.get());
    last.Reset();
    EXPECT_FALSE(IsOpen(p.fds[0])) << "the last owner";
    close(p.fds[1]);
  }
}

TEST(ScopedFdTest, ResetKeepsErrnoForTheCallersMessage) {
  ScopedFd fd(1000000);  // no such descriptor: its close fails
  errno = ENOSPC;
  fd.Reset();
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(-1, ScopedFd(1000000).Close());
}

}  // namespace
