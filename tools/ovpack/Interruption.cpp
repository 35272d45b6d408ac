/*
 * Keeps a fixed table of child pids that a signal handler walks to pass an interruption on, and
 * records the first signal for the main flow to poll. Watch hangs the bookkeeping on a Subprocess:
 * block the signals, fork, register the pid in the parent, unblock. Install comes first, since
 * children get their dispositions back from what it recorded.
 */
#include "tools/ovpack/Interruption.h"

#include <cerrno>
#include <memory>

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Far more than any pipeline of ovpack runs at once.
const int kMaxChildren = 16;

volatile sig_atomic_t g_nSignal = 0;
// Zero marks a free slot. The type lets the handler read a slot without seeing a half-written pid.
volatile sig_atomic_t g_aChildren[kMaxChildren];
bool g_abIgnored[3];

void OnSignal(int sig) {
  const int savedErrno = errno;
  if (g_nSignal == 0) g_nSignal = sig;
  for (int i = 0; i < kMaxChildren; ++i) {
    const pid_t pid = static_cast<pid_t>(g_aChildren[i]);
    if (pid > 0) kill(pid, SIGTERM);
  }
  errno = savedErrno;
}

}  // namespace

void Interruption::Install() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction old;
    sigaction(kSignals[i], nullptr, &old);
    g_abIgnored[i] = old.sa_handler == SIG_IGN;
    if (g_abIgnored[i]) continue;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // The three signals hold one another off while the handler runs, so a second one cannot
    // interrupt the recording of the first.
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = 0;
    sigaction(kSignals[i], &sa, nullptr);
  }
}

int Interruption::Pending() { return static_cast<int>(g_nSignal); }

void Interruption::Watch(Subprocess::Options& opts) {
  // Shared by the three hooks, so that the mask saved before the fork is the one restored in
  // parent and child.
  auto saved = std::make_shared<sigset_t>();
  opts.beforeFork = [saved] { Block(*saved); };
  opts.afterFork = [saved](pid_t pid) {
    if (pid > 0) AddChild(pid);
    Unblock(*saved);
  };
  opts.inChild = [saved] {
    ResetInChild(*saved);
    // Writes into a reader that ended early end the tool, as anywhere.
    signal(SIGPIPE, SIG_DFL);
  };
}

void Interruption::Block(sigset_t& saved) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, &saved);
}

void Interruption::Unblock(const sigset_t& saved) { sigprocmask(SIG_SETMASK, &saved, nullptr); }

void Interruption::ResetInChild(const sigset_t& saved) {
  for (int i = 0; i < 3; ++i) signal(kSignals[i], g_abIgnored[i] ? SIG_IGN : SIG_DFL);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

int Interruption::AddChild(pid_t pid) {
  for (int i = 0; i < kMaxChildren; ++i) {
    if (g_aChildren[i] == 0) {
      g_aChildren[i] = pid;
      return 0;
    }
  }
  return -1;
}

void Interruption::RemoveChild(pid_t pid) {
  for (int i = 0; i < kMaxChildren; ++i) {
    if (g_aChildren[i] == pid) g_aChildren[i] = 0;
  }
}
