// Interruption: SIGINT, SIGTERM and SIGHUP during a subcommand.
//
// Static members only, over the process's record of interruptions
// (sys/Interruptions.h). The handler records the first signal and sends
// SIGTERM to every child of a pipeline not yet reaped, so that a blocked
// wait or write returns soon; nothing else happens inside the handler. The
// subcommand notices Pending() in its loops and unwinds through the normal
// failure paths, whose owners (Pipeline, TempPath) end and reap the children
// and remove the temporary files; main then ends with 128 + the signal's
// number. Failure messages are not printed once a signal is pending: the
// children's failures are its consequence.
#ifndef TOOLS_OVPACK_INTERRUPTION_H_
#define TOOLS_OVPACK_INTERRUPTION_H_

class Interruption {
 public:
  Interruption() = delete;

  // Installs the handler for SIGINT, SIGTERM and SIGHUP (without
  // SA_RESTART). Signals that were ignored when ovpack started (a
  // background job under nohup) stay ignored, in ovpack and in the tools it
  // starts.
  static void Install();

  // The number of the first signal received, or 0.
  static int Pending();
};

#endif  // TOOLS_OVPACK_INTERRUPTION_H_
