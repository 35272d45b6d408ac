// Subprocess: owns one child process: a program started with an argument
// vector (never through a shell unless the vector names one, so no name or
// path is ever read as shell syntax) or a function run in a forked child.
// ovpack's pipelines, the launcher's commands, the framework's commands and
// the console's dots child all start here.
//
// Every child is registered with Interruptions from its fork until it is
// reaped, so that an interruption ends it (see Interruptions.h), and starts
// with the signal dispositions and mask the process started with. The
// object is move-only; its destructor ends (SIGKILL; its whole process group
// when it leads one) and reaps a child still running. Release and Detach let
// a child go on purpose. Single-threaded.
//
// The program is argv[0] (or Options::szProgram), searched on PATH when it
// holds no '/'. A child that cannot execute it says why on its standard
// error and ends with status kExecFailed.
#ifndef SYS_SUBPROCESS_H_
#define SYS_SUBPROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class Subprocess {
 public:
  // The status of a child that could not execute its program.
  static const int kExecFailed = 127;

  // How a child starts, besides its argument vector or function.
  struct Options {
    int fdIn = -1;   // standard input; -1 keeps the parent's
    int fdOut = -1;  // standard output; -1 keeps the parent's
    int fdErr = -1;  // standard error; -1 keeps the parent's
    // One more descriptor given to the child at number nExtraAt (-1: none).
    int fdExtra = -1;
    int nExtraAt = -1;
    // The directory it runs in, entered by its descriptor before the
    // descriptors above are moved (it ends with kExecFailed, silently, when
    // it cannot), or by its name after them (it says why on its standard
    // error); -1 and null keep the parent's.
    int fdCwd = -1;
    const char* szCwd = nullptr;
    std::vector<std::string> env;  // extra "NAME=value" settings
    // A descriptor the child closes before anything else (-1: none), and a
    // close-on-exec descriptor it inherits at its number (-1: none).
    int fdKeepFrom = -1;
    int fdPass = -1;
    // Killed (SIGKILL) when the parent ends, and never started once the
    // parent has ended.
    bool bDieWithParent = false;
    // Leads a process group of its own, which the destructor and an
    // interruption signal as a whole.
    bool bOwnGroup = false;
    // What an interruption sends it.
    int nInterruptSignal = SIGKILL;
    // The program file when it is not argv[0] (argv[0] then is only the
    // name the program sees), or null.
    const char* szProgram = nullptr;
    // The start of the child's message when its program cannot be executed:
    // "<szWho>: cannot run NAME (why)"; null for "NAME: why".
    const char* szWho = nullptr;
  };

  // An object that owns no child.
  Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Takes other's child; other then owns none. Assignment first ends and
  // reaps the child this object owns, as the destructor does.
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  // Ends (SIGKILL, to its process group when it leads one) and reaps a child
  // that is still running.
  ~Subprocess();

  // Starts argv as opts say. Returns 0, or -1 (errno set) when argv is
  // empty, the object already owns a child, or the fork failed.
  int Start(const std::vector<std::string>& argv, const Options& opts);

  // Starts a child that runs fn, writes out what it left buffered and ends
  // with fn's result (0-255) without running the parent's exit handlers; of
  // opts, the descriptors, fdCwd, the group, nInterruptSignal and
  // bDieWithParent apply. Output still buffered in the parent is written
  // first, so the child cannot write it again. Returns 0, or -1 (errno set).
  int StartFunction(const std::function<int()>& fn, const Options& opts);

  // The child's process id; 0 when the object owns none.
  pid_t Pid() const { return m_nPid; }
  // True while a started child has not been reaped.
  bool IsRunning() const { return m_nPid > 0; }

  // Sends nSignal to the child (to its process group when it leads one).
  // Returns 0, or -1 (errno set; ESRCH when no child runs).
  int Signal(int nSignal);

  // Waits for the child and reaps it. Returns its wait status (as waitpid
  // gives it), or -1 (errno set) when no child was started or the wait
  // failed.
  int WaitStatus();

  // Waits for the child and reaps it. Returns 0 when it exited with status
  // 0, else -1 and puts "exit status N", "killed by signal N", "could not be
  // run" (kExecFailed) or "could not be started (why)" (Start failed) into
  // why, and N of an exit into *pnExit (when not null; else -1).
  int Wait(std::string& why, int* pnExit = nullptr);

  // Lets the child go, running: neither this object nor an interruption
  // ends it, and nothing reaps it but the caller. Returns its id (0: none).
  pid_t Release();

  // Leaves the child to Interruptions: an interruption still ends it, and
  // it is reaped without waiting once it has ended (the next time a child
  // is waited for); Interruptions::SignalChild reaches it.
  // Returns its id (0: none).
  pid_t Detach();

  // Runs argv, dying with the parent, and waits for it; onChild (if set) is
  // told of the child's id once it runs and of 0 once it is reaped. With
  // pOutput, the child's standard output and error are collected there (the
  // first 64 KiB of them) instead of going to the parent's own. Returns the
  // exit status (0-255), 128 + the signal that ended it, or -1 (errno set)
  // when it could not be started.
  static int Run(const std::vector<std::string>& argv, std::string* pOutput,
                 const std::function<void(pid_t)>& onChild = std::function<void(pid_t)>());

  // Runs szCommand through /bin/sh -c and waits, as system() does, but as a
  // child that an interruption ends (SIGKILL) instead of one that the
  // signals wait for. Returns the shell's wait status, or -1 (errno set)
  // when it could not be started; with a null szCommand, nonzero when the
  // shell is there.
  static int System(const char* szCommand);

 private:
  // Forks and registers the child; returns its id in the parent, 0 in the
  // child, -1 (errno set) on failure.
  pid_t Fork(const Options& opts);
  // Ends and reaps the child, if one runs.
  void Kill();

  pid_t m_nPid;       // the child not yet reaped; 0 for none
  bool m_bGroup;      // it leads a process group of its own
  int m_nStartErrno;  // why the last start failed; 0 when it did not
};

#endif  // SYS_SUBPROCESS_H_
