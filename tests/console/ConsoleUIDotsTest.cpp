// The progress dots: a child that prints one dot every 2 seconds until it
// gets SIGTERM. Dots are counted with slack; no exact timing is asserted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/console/TestConsole.h"
#include "tests/support/ChildProcess.h"

namespace orvex_test {
namespace {

long Dots(const std::string& s) { return std::count(s.begin(), s.end(), '.'); }

TEST(DotsTest, OneDotEveryTwoSecondsUntilStoppedWithSigterm) {
  ChildResult r = RunInChild([]() {
    TestConsole ui;
    ui.ShowMessage("Working");
    ui.FlushOutput();
    ui.StartPrintingDots();
    pid_t child = ui.m_nDotsPid;
    sleep(5);  // dots at about 2 and 4 seconds
    ui.StopPrintingDots();
    int st = 0;
    waitpid(child, &st, 0);
    printf("|pid=%d sig=%d|", ui.m_nDotsPid, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    fflush(stdout);
    sleep(3);  // a stopped child prints no more
    printf("end");
  });
  ASSERT_EQ(0u, r.out.find("Working")) << r.out;
  size_t bar = r.out.find('|');
  ASSERT_NE(std::string::npos, bar) << r.out;
  std::string before = r.out.substr(0, bar);
  EXPECT_GE(Dots(before), 1) << r.out;
  EXPECT_LE(Dots(before), 3) << r.out;
  EXPECT_EQ("Working", before.substr(0, before.find('.')));  // nothing written twice
  EXPECT_EQ("|pid=0 sig=" + std::to_string(SIGTERM) + "|end", r.out.substr(bar));
}

TEST(DotsTest, SecondStartStopsTheFirstChildSoOnlyOnePrints) {
  ChildResult r = RunInChild([]() {
    TestConsole ui;
    ui.StartPrintingDots();
    pid_t first = ui.m_nDotsPid;
    ui.StartPrintingDots();
    pid_t second = ui.m_nDotsPid;
    int st = 0;
    waitpid(first, &st, 0);
    printf("first-sig=%d distinct=%d|", WIFSIGNALED(st) ? WTERMSIG(st) : 0,
           first != second && second > 0);
    fflush(stdout);
    sleep(5);
    ui.StopPrintingDots();
    waitpid(second, &st, 0);
  });
  std::string expect = "first-sig=" + std::to_string(SIGTERM) + " distinct=1|";
  ASSERT_EQ(0u, r.out.find(expect)) << r.out;
  // Two children would have printed about four dots by now.
  long dots = Dots(r.out);
  EXPECT_GE(dots, 1) << r.out;
  EXPECT_LE(dots, 3) << r.out;
}

TEST(DotsTest, StopWithoutAChildSignalsNothing) {
  TestConsole ui;
  EXPECT_EQ(0, ui.m_nDotsPid);
  ui.StopPrintingDots();
  EXPECT_EQ(0, ui.m_nDotsPid);
}

TEST(DotsTest, ShortStepShowsNoDot) {
  ChildResult r = RunInChild([]() {
    TestConsole ui;
    ui.StartPrintingDots();
    usleep(200 * 1000);
    ui.StopPrintingDots();
  });
  EXPECT_EQ("", r.out);
}

}  // namespace
}  // namespace orvex_test
