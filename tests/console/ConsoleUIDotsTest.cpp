// The progress dots: a child that prints one dot every 2 seconds until it
// gets SIGTERM. Dots are counted with slack; no exact timing is asserted.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "sys/Interruptions.h"
#include "sys/Subprocess.h"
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

// Without any help from its owner: a process whose record of interruptions
// knows its children gets SIGTERM, and the dots child ends (SIGTERM) with
// the two commands it runs (SIGKILL); none is left, and the destructor of
// the console stopped nothing by itself.
TEST(DotsTest, AnInterruptionEndsTheDotsChildWithTheCommands) {
  ChildResult r = RunInChild([]() {
    Interruptions::Install(0);
    Subprocess sleepers[2];
    for (Subprocess& s : sleepers) s.Start({"sleep", "100"}, Subprocess::Options());
    pid_t nDots = 0;
    {
      TestConsole ui;
      ui.StartPrintingDots();
      nDots = ui.m_nDotsPid;
    }
    siginfo_t info;
    info.si_pid = 0;
    waitid(P_PID, static_cast<id_t>(nDots), &info, WEXITED | WNOHANG | WNOWAIT);
    printf("after the console: %s|", info.si_pid == 0 ? "running" : "ended");
    fflush(stdout);
    raise(SIGTERM);
    info.si_code = 0;
    waitid(P_PID, static_cast<id_t>(nDots), &info, WEXITED | WNOWAIT);
    printf("dots %s", info.si_code == CLD_KILLED && info.si_status == SIGTERM ? "ended by SIGTERM"
                                                                              : "not ended");
    for (Subprocess& s : sleepers) {
      std::string why;
      s.Wait(why);
      printf("|sleeper %s", why.c_str());
    }
    printf("|dots %s", waitpid(nDots, nullptr, WNOHANG) < 0 && errno == ECHILD ? "reaped" : "left");
  });
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "after the console: running|dots ended by SIGTERM|sleeper killed by signal 9"
      "|sleeper killed by signal 9|dots reaped",
      r.out);
}

}  // namespace
}  // namespace orvex_test
