// ChildCommand: runs a program of the install (the copy, the server's own
// check) as a child process that never outlives the installer.
//
// The child gets the default signal dispositions and an empty signal mask
// (the installer may hold signals back while it runs one), and is killed
// when the installer ends (PR_SET_PDEATHSIG), so that a killed installer
// leaves no copy running. While it runs, SampleSignals knows its id, so that
// an interrupt ends it before cleaning up. Static members only.
#ifndef EXAMPLE_SETUP_CHILDCOMMAND_H_
#define EXAMPLE_SETUP_CHILDCOMMAND_H_

#include <string>
#include <vector>

class ChildCommand {
 public:
  ChildCommand() = delete;

  // Runs argv[0] (searched on PATH when it holds no '/') with argv and waits
  // for it. With pOutput, the child's standard output and error are
  // collected there instead of going to the installer's own. Returns the
  // exit status (0-255), 128 + the signal that ended it, or -1 (errno set)
  // when it could not be started; a program that cannot be executed ends
  // with 127 after saying why.
  static int Run(const std::vector<std::string>& argv, std::string* pOutput);
};

#endif  // EXAMPLE_SETUP_CHILDCOMMAND_H_
