// Interruption: SIGINT, SIGTERM and SIGHUP during a subcommand.
//
// Static members only. The handler records the first signal and sends
// SIGTERM to every child started with Watch's options and not yet reaped, so
// that a blocked wait or write returns soon; nothing else happens inside the
// handler. The subcommand notices Pending() in its loops and unwinds through
// the normal failure paths, whose owners (Pipeline, TempPath) end and reap
// the children and remove the temporary files; main then ends with 128 + the
// signal's number. Failure messages are not printed once a signal is
// pending: the children's failures are its consequence.
#ifndef TOOLS_OVPACK_INTERRUPTION_H_
#define TOOLS_OVPACK_INTERRUPTION_H_

#include <signal.h>
#include <sys/types.h>

#include "sys/Subprocess.h"

class Interruption {
 public:
  Interruption() = delete;

  // Installs the handler for SIGINT, SIGTERM and SIGHUP (without
  // SA_RESTART). Signals that were ignored when ovpack started (a
  // background job under nohup) stay ignored.
  static void Install();

  // The number of the first signal received, or 0.
  static int Pending();

  // Sets the hooks of opts so that the child started with them is known
  // to the handler from before any of the three signals can be handled
  // until Subprocess::Wait is told it ended (pass RemoveChild as its
  // onEnded), and starts with the dispositions of the three that ovpack
  // started with, its signal mask and the default SIGPIPE.
  static void Watch(Subprocess::Options& opts);

  // Blocks the three signals until Unblock, around a fork and the
  // registration of its child; Unblock restores the mask Block saw.
  static void Block(sigset_t& saved);
  static void Unblock(const sigset_t& saved);

  // In a forked child before exec: the three signals unblocked and back to
  // their dispositions at ovpack's start.
  static void ResetInChild(const sigset_t& saved);

  // Registers a started child, and forgets it once reaped. Returns -1 from
  // AddChild when the table is full (the child then is not signalled by the
  // handler; its owner still ends it).
  static int AddChild(pid_t pid);
  static void RemoveChild(pid_t pid);
};

#endif  // TOOLS_OVPACK_INTERRUPTION_H_
