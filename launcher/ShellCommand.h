// ShellCommand: the launcher's shell commands and its handling of
// interruptions while it unpacks.
//
// Static members only; the state they share (the signal that came, the
// process group of the running command) is process-wide, as signals are.
// Every command runs through /bin/sh in a process group of its own, so that
// an interruption (SIGINT, SIGTERM, SIGHUP) can end all of its processes at
// once; the launcher is the reaper of their orphans meanwhile. A command
// gets the dispositions the launcher started with, never its catching ones.
// Single-threaded.
#ifndef LAUNCHER_SHELLCOMMAND_H_
#define LAUNCHER_SHELLCOMMAND_H_

#include <signal.h>
#include <sys/types.h>

class ShellCommand {
 public:
  ShellCommand() = delete;

  // The descriptor on which an unpack command reports its steps.
  static constexpr int kReportFd = 3;

  // Makes a write into a pipe whose reader is gone fail with EPIPE instead
  // of ending the launcher. The programs it starts see SIGPIPE as usual.
  static void CatchBrokenPipe();

  // From here on an interruption is recorded (Interruption) and ends the
  // running command's processes, except one that the launcher was started
  // ignoring (as under nohup). RestoreInterruptions puts back what was
  // there, for the second stage.
  static void CatchInterruptions();
  static void RestoreInterruptions();

  // The number of the first interrupting signal that came, or 0.
  static int Interruption();

  // Ends the processes of the last command started and waits until every
  // child of the launcher is gone; interruptions are blocked from here on.
  static void EndAll();

  // A descriptor that no command inherits (the launcher's lock), or -1.
  static void KeepFromCommands(int fd);

  // A close-on-exec descriptor that every command inherits at its number
  // (the decompressor image, which the commands run as /proc/self/fd/<fd>),
  // or -1. The second stage does not get it.
  static void PassToCommands(int fd);

  // Starts szCommand through the shell with standard input from fdIn and
  // kReportFd to fdReport (-1 for either: none given), in the directory
  // fdDir when it is not -1 (the shell changes into it by its descriptor
  // before it starts; it runs nothing when it cannot). Returns the shell's
  // process id, or -1 (errno set).
  static pid_t Start(const char* szCommand, int fdIn, int fdReport, int fdDir = -1);

  // Waits for the shell that Start started. Returns its wait status, or -1.
  static int Wait(pid_t pid);

  // Runs szCommand to its end. Returns its wait status, or -1.
  static int Run(const char* szCommand);
};

#endif  // LAUNCHER_SHELLCOMMAND_H_
