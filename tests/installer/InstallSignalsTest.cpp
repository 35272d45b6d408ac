// InstallSignals on the process's record of children: a signal that comes
// while one of the installer's shell commands runs ends the command first
// (killed and reaped), then says so, removes the work directory and ends
// the installer with 128 + the signal, whoever sends it.
#include "installer/InstallSignals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "console/ConsoleUI.h"
#include "sys/Subprocess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
using orvex_test::PathExists;
using orvex_test::ReadFile;
using orvex_test::RunInChild;

TEST(InstallSignalsTest, ASignalDuringACommandEndsItAndCleansUp) {
  static const struct {
    const char* signalName;
    int nSignal;
  } kCases[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
  for (const auto& c : kCases) {
    orvex_test::TempDir tmp("install-signals");
    const std::string workDir = tmp.Sub("ovsetup");
    const std::string pidFile = tmp.Sub("command.pid");
    ASSERT_EQ(0, mkdir(workDir.c_str(), 0755));
    orvex_test::WriteFile(workDir + "/setup", "");
    ChildResult r = RunInChild([&]() {
      InstallSignals::Install(workDir.c_str(), 0);
      ConsoleUI ui;
      ui.ShowMessage("Installing");
      ui.StartPrintingDots();
      // The command itself asks for the signal, then would run for long.
      const std::string command = std::string("echo $$ > ") + pidFile + "; kill -" + c.signalName +
                                  " $PPID; exec sleep 100";
      const int nStatus = Subprocess::System(command.c_str());
      printf("|the installer went on (%d)", nStatus);
    });
    EXPECT_EQ(128 + c.nSignal, r.status) << c.signalName << r.out << r.err;
    EXPECT_EQ("Installing\nInstallation interrupted; nothing was installed.\n", r.out)
        << c.signalName;
    EXPECT_FALSE(PathExists(workDir)) << c.signalName;
    const pid_t nCommand = static_cast<pid_t>(atoi(ReadFile(pidFile).c_str()));
    ASSERT_GT(nCommand, 0) << c.signalName;
    errno = 0;
    EXPECT_EQ(-1, kill(nCommand, 0)) << c.signalName << ": the command outlived the installer";
    EXPECT_EQ(ESRCH, errno) << c.signalName;
  }
}

}  // namespace
