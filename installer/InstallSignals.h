// InstallSignals: what SIGINT, SIGTERM and SIGHUP do while an
// installer runs, and the children that must not outlive it.
//
// The handler (the framework's process-wide record of interruptions and
// children, with a final action of this class's) does its whole clean-up
// itself, with async-signal-safe calls only, and ends the process with 128 +
// the signal (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP): it kills
// every running command the framework started (ServerInstaller::System and
// StagedInstall's included) and waits for it, stops the progress-dots child
// (SIGTERM), puts back the terminal settings that standard input had when
// the handler was installed (echo on), writes the interrupt line of the
// current phase (unless quiet), removes the stage of an install that has not
// been swapped in (and the install directory, when this run made it and it
// is empty) and the work directory.
// Waiting for the interrupted code to notice a flag would not do: it is
// usually blocked reading a line from the terminal.
//
// While an install is swapped in, the installer holds the signals back
// (Hold) and looks at them itself when it is done (Release).
//
// The handler acts only in the process that installed it; a forked child
// (the dots child, a shell before its exec) that receives the signal dies of
// it as if no handler were set. Every child forked after Install is killed
// when the installer ends.
//
// Static members only; the state they set is process-wide.
#ifndef INSTALLER_INSTALLSIGNALS_H_
#define INSTALLER_INSTALLSIGNALS_H_

#include <sys/types.h>

class InstallSignals {
 public:
  InstallSignals() = delete;

  // Saves the terminal settings of standard input (when it is a terminal),
  // remembers szWorkDir (an absolute path, copied) as the tree to remove and
  // installs the handler for SIGINT, SIGTERM and SIGHUP. The interrupt line
  // is "Installation interrupted; nothing was installed." until SetPhase.
  static void Install(const char* szWorkDir, int bQuiet);

  // 1 once Install has run in this process, else 0.
  static int IsInstalled();

  // Do nothing: the framework knows its children (every child started
  // through Subprocess, ConsoleUI's dots child included, is ended on a
  // signal). Kept so that installers which name a child still build.
  static void SetDotsPid(pid_t nPid);
  static void SetChildPid(pid_t nPid);

  // What an interrupt from now on removes and says: szStage (a tree, or null
  // for none), szMadeDir (a directory removed only if empty, or null), and
  // the line szMessage (without the leading and trailing newline). Texts are
  // copied.
  static void SetPhase(const char* szStage, const char* szMadeDir, const char* szMessage);

  // Whether the line about the interrupt is left out.
  static void SetQuiet(int bQuiet);

  // Holds SIGINT, SIGTERM and SIGHUP back.
  static void Hold();
  // 1 when one of them arrived while held, else 0.
  static int Pending();
  // Lets them through again; one that arrived meanwhile is handled now.
  static void Release();
};

#endif  // INSTALLER_INSTALLSIGNALS_H_
