// A dots child left alone: 31 dots, then it ends by itself with status 0,
// also when the object that started it is gone. Takes about 62 seconds.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/console/TestConsole.h"
#include "tests/support/ChildProcess.h"

namespace orvex_test {
namespace {

TEST(DotsSlowTest, LeftAloneItPrints31DotsAndEnds) {
  RunOptions opts;
  opts.timeout_ms = 90000;
  ChildResult r = RunInChild(
      []() {
        TestConsole* ui = new TestConsole();
        ui->StartPrintingDots();
        pid_t child = ui->m_nDotsPid;
        delete ui;  // destroying the object does not stop the child
        int st = 0;
        waitpid(child, &st, 0);
        printf("|exited=%d status=%d", WIFEXITED(st), WIFEXITED(st) ? WEXITSTATUS(st) : -1);
      },
      opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(std::string(31, '.') + "|exited=1 status=0", r.out);
}

}  // namespace
}  // namespace orvex_test
