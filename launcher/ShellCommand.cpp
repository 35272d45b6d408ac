#include "launcher/ShellCommand.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/Interruptions.h"
#include "sys/Subprocess.h"

namespace {

const char kShell[] = "/bin/sh";

// The shell command running now (a process group of its own), or none.
Subprocess g_command;
// The process group of the last command started, for the clean-up: its
// processes may outlive the shell that led it.
pid_t g_nLastGroup = 0;
// The descriptor that the commands do not inherit, or -1.
int g_nKeptFd = -1;
// The close-on-exec descriptor that the commands inherit, or -1.
int g_nPassedFd = -1;

void OnBrokenPipe(int) {}

}  // namespace

// The signal is caught, not ignored: a caught signal reverts to its default
// in every program that this process starts.
void ShellCommand::CatchBrokenPipe() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

// The handler only records the signal and ends the running command's
// processes; the launcher's own flow notices the record at its next step,
// when the pipe breaks or the wait returns, and cleans up there.
void ShellCommand::CatchInterruptions() {
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Interruptions::Install(Interruptions::kRestart);
}

void ShellCommand::RestoreInterruptions() {
  Interruptions::Restore();
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

int ShellCommand::Interruption() { return Interruptions::Pending(); }

void ShellCommand::EndAll() {
  sigset_t saved;
  Interruptions::Block(saved);
  if (g_nLastGroup > 0) kill(-g_nLastGroup, SIGKILL);
  // Reaps the shell itself, so that the record forgets it first.
  g_command = Subprocess();
  for (;;) {
    if (waitpid(-1, nullptr, 0) < 0 && errno != EINTR) break;
  }
}

void ShellCommand::KeepFromCommands(int fd) { g_nKeptFd = fd; }

void ShellCommand::PassToCommands(int fd) { g_nPassedFd = fd; }

pid_t ShellCommand::Start(const char* szCommand, int fdIn, int fdReport, int fdDir) {
  // A command not waited for keeps running, as it would have before this
  // one; EndAll still reaps it.
  g_command.Release();
  Subprocess::Options opts;
  opts.szProgram = kShell;
  opts.fdIn = fdIn;
  opts.fdExtra = fdReport;
  opts.nExtraAt = fdReport >= 0 ? kReportFd : -1;
  opts.fdCwd = fdDir;
  opts.fdKeepFrom = g_nKeptFd;
  opts.fdPass = g_nPassedFd;
  opts.bOwnGroup = true;
  opts.nInterruptSignal = SIGKILL;
  if (g_command.Start({"sh", "-c", szCommand}, opts) != 0) return -1;
  g_nLastGroup = g_command.Pid();
  return g_command.Pid();
}

int ShellCommand::Wait(pid_t pid) {
  if (pid > 0 && pid == g_command.Pid()) return g_command.WaitStatus();
  int nStatus = 0;
  pid_t r;
  do {
    r = waitpid(pid, &nStatus, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? nStatus : -1;
}

int ShellCommand::Run(const char* szCommand) {
  const pid_t pid = Start(szCommand, -1, -1);
  return pid < 0 ? -1 : Wait(pid);
}
