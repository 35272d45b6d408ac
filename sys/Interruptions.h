// Interruptions: the process-wide record of SIGINT, SIGTERM and SIGHUP and
// of the children that an interruption must end.
//
// Static members only; the state is the process's, as signals are.
// Single-threaded. Every child that Subprocess starts is registered here
// from its fork on (the three signals are blocked around the fork, so no
// interruption falls between the fork and the registration) until it is
// reaped (forgotten after it has ended but before it is reaped, so that its
// number is never signalled once it may be another process's).
//
// Once Install has run, the handler records the first of the three signals
// and ends every registered child the way it was started to be ended (a
// signal of its own; its whole process group when it leads one). Nothing
// else happens in the handler unless the process registered a final action:
// then the handler waits for the children it sent SIGKILL, runs the action
// and ends the process with 128 + the signal. Children start with the
// dispositions of the three signals and the signal mask that the process had
// at Install (without Install: all defaults, nothing blocked).
#ifndef SYS_INTERRUPTIONS_H_
#define SYS_INTERRUPTIONS_H_

#include <signal.h>
#include <sys/types.h>

class Interruptions {
 public:
  // Flags of Install.
  enum {
    // Interrupted calls restart (SA_RESTART) instead of failing with EINTR.
    kRestart = 1,
    // A signal that the process was started ignoring is handled too; without
    // this flag it stays ignored (as under nohup).
    kHandleIgnored = 2,
  };

  // What the handler runs last, in the process that called Install, after
  // the children are ended: async-signal-safe calls only. The process then
  // ends with 128 + nSignal.
  using FinalAction = void (*)(int nSignal);

  Interruptions() = delete;

  // Installs the handler for SIGINT, SIGTERM and SIGHUP, as nFlags say. The
  // first call saves the dispositions and mask that children start with and
  // that Restore puts back; a later call only installs the handler anew.
  static void Install(int nFlags);
  // Puts back the dispositions that the first Install found. The record of
  // a signal that came and the registered children stay.
  static void Restore();
  // 1 when the handler is installed in this process, else 0.
  static int IsInstalled();

  // The number of the first of the three signals that came, or 0.
  static int Pending();

  // Makes pfnAction (null: none) the handler's final action.
  static void SetFinalAction(FinalAction pfnAction);

  // Sends nSignal to pid when it is a registered child that has not been
  // reaped (to its process group when it leads one). Returns 0, or -1 when
  // the record does not know pid (it has been reaped, or was never one).
  static int SignalChild(pid_t pid, int nSignal);

  // Reaps, without waiting, the detached children (Subprocess::Detach) that
  // have ended. Subprocess does so whenever it waits for a child (and when
  // the table is full at a start).
  static void ReapDetached();

  // For Subprocess, around its fork: blocks the three signals, saving the
  // mask in saved, and puts it back.
  static void Block(sigset_t& saved);
  static void Unblock(const sigset_t& saved);
  // In a freshly forked child: the dispositions and mask that children
  // start with, and SIGPIPE at its default.
  static void ResetInChild();
  // Registers the child pid (with the three signals blocked), which an
  // interruption ends with nSignal, sent to its process group when bGroup.
  // Returns -1 when the table is full: the child is then not ended by an
  // interruption, only by its owner.
  static int Add(pid_t pid, int nSignal, bool bGroup);
  // Forgets pid, which has ended and is about to be reaped.
  static void Forget(pid_t pid);
  // Marks pid as left to the record: ReapDetached reaps it once it has
  // ended.
  static void Detach(pid_t pid);
};

#endif  // SYS_INTERRUPTIONS_H_
