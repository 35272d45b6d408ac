/*
 * Switches a process to another user and keeps a forked child holding directory locks as that
 * user. The child reports over a pipe once it has every lock, then sleeps until the destructor
 * kills it, which releases them.
 */
#include "tests/support/OtherUser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace orvex_test {

uid_t NobodyUid() {
  const struct passwd* pw = getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

bool CanActAsNobody() { return geteuid() == 0 && NobodyUid() != static_cast<uid_t>(-1); }

void BecomeUser(uid_t uid) {
  const struct passwd* pw = getpwuid(uid);
  const gid_t gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(uid);
  // The user changes last: after setuid the process lacks the privilege to change its groups.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
}

HeldFlocks::HeldFlocks(uid_t uid, const std::vector<std::string>& dirs) {
  int ready[2];
  if (pipe(ready) != 0) return;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    BecomeUser(uid);
    for (const std::string& dir : dirs) {
      const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
    }
    if (write(ready[1], "+", 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that exits early makes the read return 0, so held_
  // stays false instead of the parent blocking.
  close(ready[1]);
  char c = 0;
  held_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

HeldFlocks::~HeldFlocks() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace orvex_test
