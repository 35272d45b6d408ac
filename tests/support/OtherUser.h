// OtherUser: acting as another local user from a test that runs as root (as
// CI does): the user "nobody", a child process that becomes it, and flocks
// that it holds on directories it can read.
#ifndef TESTS_SUPPORT_OTHERUSER_H_
#define TESTS_SUPPORT_OTHERUSER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvex_test {

// The user "nobody", or -1 when there is none.
uid_t NobodyUid();

// True when the test can act as nobody: it runs as root and nobody exists.
bool CanActAsNobody();

// In a child of root: becomes uid, with its primary group and no other
// group; ends the child with 126 when it cannot.
void BecomeUser(uid_t uid);

// A child process that, as uid, holds an exclusive flock on each of dirs
// until the object goes (it is then killed).
class HeldFlocks {
 public:
  HeldFlocks(uid_t uid, const std::vector<std::string>& dirs);
  HeldFlocks(const HeldFlocks&) = delete;
  HeldFlocks& operator=(const HeldFlocks&) = delete;
  ~HeldFlocks();

  // True once every flock is held; false when one could not be taken.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_OTHERUSER_H_
