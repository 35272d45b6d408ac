// End-to-end: the sample package installs into the directory it was started
// from (its default install directory), silently and interactively, and
// another user's hold on the install directory stops no installation.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/example/SampleInstallSupport.h"
#include "tests/support/OtherUser.h"

namespace orvex_test {
namespace {

// Runs a whole sample package as a child process and judges it by exit status, output and the
// files on disk. Each test body runs once per package, on a new fixture that picks five ports when
// it is constructed. Those ports reach the installer as config lines in the silent runs and as
// typed answers in the terminal run. Every test makes its own temporary start directory and ends
// in ExpectInstalledIn, which looks for missing files as well as leftovers.
class SampleInstallStartDirTest : public ::testing::TestWithParam<SamplePackage> {
 protected:
  SampleInstallStartDirTest() : ports_(FreeSamplePorts()) {}

  // What an installation leaves in the install directory dir, and what it
  // takes away.
  static void ExpectInstalledIn(const std::string& dir) {
    for (const char* sub : {"Bin/medserver", "medserver.cfg", "license.txt", "adm_b_db/users"}) {
      EXPECT_TRUE(PathExists(dir + "/" + sub)) << sub;
    }
    EXPECT_FALSE(PathExists(dir + "/Bin/setup")) << "copied second stage left behind";
    EXPECT_FALSE(PathExists(dir + "/ovsetup/Bin/setup")) << "work directory left behind";
  }

  SamplePorts ports_;
};

TEST_P(SampleInstallStartDirTest, SilentInstallIntoTheStartDirectory) {
  static const struct {
    const char* name;
    std::vector<std::string> dir_args;  // "$PWD" stands for the start directory
  } kCases[] = {{"default", {}}, {"dot", {"-d", "."}}, {"absolute", {"-d", "$PWD"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir start(std::string("sample-here-") + c.name);
    WriteFile(start.Sub("answers.cfg"), PortLines(ports_));
    std::vector<std::string> args = {"-s", "4838", "-cfg", "answers.cfg"};
    // The table is built before a start directory exists, so "$PWD" is replaced here: the absolute
    // case ends in -d and this case's own path, while the default case adds no argument at all.
    for (const std::string& a : c.dir_args) args.push_back(a == "$PWD" ? start.path() : a);
    ChildResult r = RunPackage(GetParam(), start.path(), args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    ExpectInstalledIn(start.path());
  }
}

TEST_P(SampleInstallStartDirTest, InteractiveInstallIntoTheDefaultDirectory) {
  TempDir start("sample-here-pty");
  RunOptions opts;
  opts.cwd = start.path();
  // With cat as the pager, long text scrolls by without waiting for a key that the dialogue below
  // does not send.
  opts.env = {{"PAGER", "cat"}, {"TERM", "dumb"}};
  std::unique_ptr<PtySession> pty = PtySession::Spawn({GetParam().path}, opts);
  ASSERT_NE(pty, nullptr);
  size_t seen = 0;
  // An answer of "\r" alone is the Enter key and takes the default; the licence defaults to no, so
  // its yes must be typed. The admin port prompt is cut at the bracket, so whatever default it
  // shows will match.
  const struct {
    std::string prompt, answer;
  } kDialogue[] = {
      {"licence agreement? (yes/no) [no]: ", "yes\r"},
      {"Install directory [" + start.path() + "]", "\r"},
      {"Username [admin]: ", "\r"},
      {"Password []: ", "Here pw 1\r"},
      {"Confirm Password []: ", "Here pw 1\r"},
      {"Monitor port [9090]: ", std::to_string(ports_.monitor) + "\r"},
      {"RTSP port [554]: ", std::to_string(ports_.rtsp) + "\r"},
      {"HTTP port [80]: ", std::to_string(ports_.http) + "\r"},
      {"Admin port [", std::to_string(ports_.admin) + "\r"},
      {"MMS port [1755]: ", std::to_string(ports_.mms) + "\r"},
      {"Install now? (yes/no) [yes]: ", "\r"},
  };
  for (const auto& step : kDialogue) {
    ASSERT_TRUE(pty->WaitFor(step.prompt, 20000, seen)) << "no \"" << step.prompt << "\" in:\n"
                                                        << pty->Output().substr(seen);
    // Moves past the prompt just matched, so that a later step cannot be satisfied by earlier
    // output; the steps must therefore stand in the order of the questions.
    seen = pty->Output().find(step.prompt, seen) + step.prompt.size();
    ASSERT_TRUE(pty->Send(step.answer));
  }
  EXPECT_EQ(pty->Wait(40000), 0) << pty->Output();
  EXPECT_EQ(pty->Output().find("another installation"), std::string::npos) << pty->Output();
  ExpectInstalledIn(start.path());
}

// Any user who can read the install directory can flock it; that user can
// neither stop nor spoil an installation into it.
TEST_P(SampleInstallStartDirTest, AnotherUsersLockOnTheInstallDirectoryBlocksNothing) {
  if (!CanActAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  TempDir start("sample-held");
  // The user nobody must be able to pass through the start directory to reach inst below it.
  chmod(start.path().c_str(), 0755);
  const std::string inst = start.Sub("inst");
  MakeDirs(inst);
  WriteFile(start.Sub("answers.cfg"), PortLines(ports_));
  const std::vector<std::string> args = {"-s", "4838", "-cfg", "answers.cfg", "-d", inst};
  ChildResult r = RunPackage(GetParam(), start.path(), args);
  ASSERT_EQ(r.status, 0) << r.out;

  {
    HeldFlocks flocks(NobodyUid(), {inst});
    // Without this check a lock that was not obtained would let the test pass with nothing held.
    ASSERT_TRUE(flocks.held()) << "nobody holds the install directory";
    r = RunPackage(GetParam(), start.path(), args);
  }
  EXPECT_EQ(r.status, 0) << "the reinstall: " << r.out;
  // Bin.old shows that the second run really replaced the first one's Bin; ExpectInstalledIn alone
  // would also pass on what the first run left behind.
  EXPECT_TRUE(PathExists(inst + "/Bin.old/medserver"));
  ExpectInstalledIn(inst);
}

// A build without packages gives an empty list here, which GoogleTest reports as a failure unless
// the suite is marked as allowed to have no instances.
INSTANTIATE_TEST_SUITE_P(Packages, SampleInstallStartDirTest, ::testing::ValuesIn(SamplePackages()),
                         PackageName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SampleInstallStartDirTest);

}  // namespace
}  // namespace orvex_test
