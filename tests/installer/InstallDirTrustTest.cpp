// Whether root trusts an install directory: real directories and links in a
// temporary tree, given to another user (uid 65534) and opened to its group
// (gid 65534) or to every user with chown and chmod.
#include "installer/InstallDirTrust.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TempDir.h"

namespace orvex_test {
namespace {

// Checks the verdicts of InstallDirTrust::Check on a tree that SetUp builds anew for each test,
// which takes root because entries change owner. The verdict is 1 for a trusted path, 0 for one
// that somebody else can change and -1 for one that cannot be judged, with a reason for the last
// two. One test compares verdict, reason and errno path by path as root; the other asks again from
// a child that has become another user.
const uid_t kOtherUid = 65534;
const gid_t kOtherGid = 65534;

// The expected reasons are built from the system's own account names, with the bare number when
// there is no entry: uid 65534 gives "65534" where passwd does not list it.
std::string UserName(uid_t uid) {
  const struct passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// Looked up apart from the user name, since the group with the same number is called nogroup on
// some systems and nobody on others.
std::string GroupName(gid_t gid) {
  const struct group* gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

class InstallDirTrustTest : public ::testing::Test {
 protected:
  // Parents come before their entries, because Dir makes one level only. Links may name anything,
  // even themselves as safe/loop does, since symlink does not look at the target.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another user";
    Dir("safe", 0755);
    Dir("nobodys", 0755, kOtherUid);
    Dir("nobodys/mine", 0755);
    Dir("open", 0777);
    Dir("open/mine", 0755);
    Dir("grp", 0775, 0, kOtherGid);
    Dir("rootgrp", 0775);
    Dir("sticky", 01777);
    Dir("sticky/nobodys", 0755, kOtherUid);
    Dir("sticky/mine", 0755);
    Dir("stickygrp", 01775, 0, kOtherGid);
    Dir("stickygrp/mine", 0755);
    // Root owns the target, but the link belongs to the other user, who may replace it in spite of
    // the sticky bit; so the owner of the link itself has to count.
    Link("sticky/nobodys-link", "../safe", kOtherUid);
    Link("sticky/root-link", "../safe");
    // A relative target starts from the directory holding the link, here safe, so "../open" and
    // the absolute target of the next link lead to the same place.
    Link("safe/to-open", "../open");
    Link("safe/to-open-abs", tmp_.Sub("open"));
    Link("safe/to-nobodys", tmp_.Sub("nobodys"));
    Link("safe/to-safe", tmp_.Sub("safe"));
    Link("safe/chain", "to-safe");
    Link("safe/to-sticky-mine", "../sticky/mine");
    Link("open/to-safe", tmp_.Sub("safe"));
    Link("safe/loop", "loop");
    WriteFile(tmp_.Sub("file"), "not a directory\n");
  }

  void Dir(const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    const std::string path = tmp_.Sub(name);
    // The final mode is set by chmod because mkdir's mode is cut by the umask: 0777 under umask
    // 022 would become 0755, and "open" would not be open.
    ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path;
    ASSERT_EQ(0, chown(path.c_str(), uid, gid)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;  // after chown, which may clear bits
  }

  void Link(const std::string& name, const std::string& target, uid_t uid = 0) {
    const std::string path = tmp_.Sub(name);
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
    // Changes the link and not its target; chown would follow sticky/nobodys-link and give "safe"
    // to the other user, and would fail on safe/loop.
    ASSERT_EQ(0, lchown(path.c_str(), uid, 0)) << path;
  }

  TempDir tmp_{"trust"};
};

// The reason names the first entry on the way that others control, not the path asked about:
// nobodys/mine is root's, yet nobodys is reported, as its owner could swap mine for something
// else. Missing parts are judged by the directory they would be made in, so safe/missing/deeper
// gives 1 and open/missing/deeper gives 0.
TEST_F(InstallDirTrustTest, TellsWhoElseCanChangeThePath) {
  const std::string b = tmp_.path();
  const std::string other = UserName(kOtherUid);
  const std::string every = " is writable by every user";
  const struct {
    std::string path;
    int result;
    std::string reason;  // "" on 1
    int err;             // errno on -1
  } cases[] = {
      // Root's own, below the sticky /tmp (or $TMPDIR) holding the tree.
      {b, 1, "", 0},
      {b + "/safe", 1, "", 0},
      {b + "//safe/./", 1, "", 0},
      {b + "/safe/missing/deeper", 1, "", 0},
      {b + "/nobodys", 0, b + "/nobodys is owned by user " + other, 0},
      {b + "/nobodys/mine", 0, b + "/nobodys is owned by user " + other, 0},
      {b + "/open", 0, b + "/open" + every, 0},
      {b + "/open/mine", 0, b + "/open" + every, 0},
      {b + "/open/missing/deeper", 0, b + "/open" + every, 0},
      {b + "/grp", 0, b + "/grp is writable by group " + GroupName(kOtherGid), 0},
      {b + "/rootgrp", 0, b + "/rootgrp is writable by group " + GroupName(0), 0},
      // The sticky bit protects the entries of an ancestor that others may
      // write, when they are root's, but not the install directory itself.
      {b + "/sticky", 0, b + "/sticky" + every, 0},
      {b + "/sticky/mine", 1, "", 0},
      {b + "/sticky/missing", 1, "", 0},
      {b + "/stickygrp/mine", 1, "", 0},
      {b + "/sticky/nobodys", 0, b + "/sticky/nobodys is owned by user " + other, 0},
      {b + "/sticky/nobodys-link", 0, b + "/sticky/nobodys-link is owned by user " + other, 0},
      {b + "/sticky/root-link", 1, "", 0},
      // A link is as safe as its directory and the path it names.
      {b + "/safe/to-open/mine", 0, b + "/open" + every, 0},
      {b + "/safe/to-open-abs", 0, b + "/open" + every, 0},
      {b + "/safe/to-nobodys", 0, b + "/nobodys is owned by user " + other, 0},
      {b + "/safe/chain/deeper", 1, "", 0},
      {b + "/safe/to-sticky-mine", 1, "", 0},
      {b + "/open/to-safe", 0, b + "/open" + every, 0},
      // ".." leaves a directory without using any entry of it.
      {b + "/open/../safe", 1, "", 0},
      {b + "/nobodys/../safe", 1, "", 0},
      {b + "/safe/loop", -1, b + "/safe/loop: " + std::string(strerror(ELOOP)), ELOOP},
      {b + "/file/deeper", -1, b + "/file: " + std::string(strerror(ENOTDIR)), ENOTDIR},
      {"relative/dir", -1, "relative/dir is not an absolute path", EINVAL},
  };
  for (const auto& c : cases) {
    // A verdict of 1 must clear the caller's string, which an initially empty one would not show.
    std::string reason = "stale";
    errno = 0;
    EXPECT_EQ(c.result, InstallDirTrust::Check(c.path, &reason)) << c.path;
    // Saved before the assertions below, whose own work may change errno.
    const int err = errno;
    EXPECT_EQ(c.reason, reason) << c.path;
    if (c.result == -1) {
      EXPECT_EQ(c.err, err) << c.path;
    }
    // The reason is optional, and leaving it out must not alter the verdict.
    EXPECT_EQ(c.result, InstallDirTrust::Check(c.path, nullptr)) << c.path;
  }
}

TEST_F(InstallDirTrustTest, AnotherUserIsTrustedWithoutAnyCheck) {
  const std::string b = tmp_.path();
  // The change of user stays in the child, as this process must remain root for the tests that
  // follow.
  ChildResult r = RunInChild([&b]() {
    BecomeUser(kOtherUid);
    // Asked by root, these four give 0, 0, -1 and 1, so four times 1 shows that the caller's
    // identity decides before the path is examined. A reason left untouched would print as
    // "1[stale] ".
    for (const std::string& path : {b + "/open", b + "/nobodys/mine", b + "/safe/loop", b}) {
      std::string reason = "stale";
      printf("%d[%s] ", InstallDirTrust::Check(path, &reason), reason.c_str());
    }
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("1[] 1[] 1[] 1[] ", r.out);
}

}  // namespace
}  // namespace orvex_test
