// SampleSignals: what SIGINT and SIGTERM do while the sample installer runs.
//
// The handler does its whole clean-up itself, with async-signal-safe calls
// only, and ends the process with 128 + the signal (130 for SIGINT, 143 for
// SIGTERM): it stops the progress-dots child, puts back the terminal settings
// that standard input had when the handler was installed (echo on), writes
// one line (unless quiet), removes the work directory and, once the payload
// copy has begun, the copy of the second stage in the install directory.
// Waiting for the interrupted code to notice a flag would not do: it is
// usually blocked reading a line from the terminal.
//
// The handler acts only in the process that installed it; a forked child
// (the dots child, a shell before its exec) that receives the signal dies of
// it as if no handler were set.
//
// Static members only; the state they set is process-wide.
#ifndef EXAMPLE_SETUP_SAMPLESIGNALS_H_
#define EXAMPLE_SETUP_SAMPLESIGNALS_H_

#include <sys/types.h>

class SampleSignals {
 public:
  SampleSignals() = delete;

  // Saves the terminal settings of standard input (when it is a terminal),
  // remembers szWorkDir (an absolute path, copied) as the tree to remove and
  // installs the handler for SIGINT and SIGTERM.
  static void Install(const char* szWorkDir, int bQuiet);

  // The running progress-dots child, 0 for none.
  static void SetDotsPid(pid_t nPid);

  // A second path to remove on a signal (absolute, copied), or null for none.
  static void SetSecondPath(const char* szPath);

  // Whether the line about the interrupt is left out.
  static void SetQuiet(int bQuiet);

  // Removes szPath, a file or a whole tree, using system calls that are safe
  // in a signal handler. Symbolic links are removed, never followed. Returns
  // 0 when nothing is left at szPath, -1 when something could not go.
  static int RemoveTree(const char* szPath);
};

#endif  // EXAMPLE_SETUP_SAMPLESIGNALS_H_
