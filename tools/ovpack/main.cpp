// ovpack: makes installer packages and looks into them (OvpackCommand).
#include <signal.h>

#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackCommand.h"
#include "tools/ovpack/OvpackStatus.h"

int main(int argc, char** argv) {
  // Writes into a tool that ended early fail with EPIPE and are reported;
  // the tools themselves start with the default disposition.
  signal(SIGPIPE, SIG_IGN);
  Interruption::Install();
  const int rc = OvpackCommand::Run(argc, argv);
  // Interrupted: the children are ended and the temporary files gone by now.
  const int sig = Interruption::Pending();
  if (sig != 0 && rc != kOvpackOk) return 128 + sig;
  return rc;
}
