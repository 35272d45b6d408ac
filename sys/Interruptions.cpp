#include "sys/Interruptions.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kSignalCount = 3;

// Far more than the children any program of the kit runs at once.
const int kMaxChildren = 32;

// One registered child. The handler reads these fields at any moment: each
// is written by a single store, and a slot is taken (nPid set) only after
// its other fields are written.
struct Slot {
  volatile sig_atomic_t nPid;       // 0: a free slot
  volatile sig_atomic_t nSignal;    // what an interruption sends it
  volatile sig_atomic_t bGroup;     // sent to its process group
  volatile sig_atomic_t bDetached;  // reaped by ReapDetached
};

Slot g_aChildren[kMaxChildren];
volatile sig_atomic_t g_nSignal = 0;    // the first signal that came
volatile sig_atomic_t g_nOwnerPid = 0;  // the process the handler acts in; 0 before Install
Interruptions::FinalAction g_pfnFinal = nullptr;  // run last by the handler, or null
bool g_bSaved = false;                            // g_aSaved and g_startMask hold the start
struct sigaction g_aSaved[kSignalCount];          // the dispositions at the first Install
sigset_t g_startMask;                             // the mask at the first Install

void SignalSet(sigset_t* pSet) {
  sigemptyset(pSet);
  for (int nSig : kSignals) sigaddset(pSet, nSig);
}

void SendTo(const Slot& slot, pid_t pid) {
  kill(slot.bGroup ? -pid : pid, static_cast<int>(slot.nSignal));
}

void OnSignal(int nSig) {
  const int nErrno = errno;
  if (getpid() != static_cast<pid_t>(g_nOwnerPid)) {
    // A forked child that has not yet set its own dispositions: it ends as
    // if no handler were set.
    signal(nSig, SIG_DFL);
    raise(nSig);
    errno = nErrno;
    return;
  }
  if (g_nSignal == 0) g_nSignal = nSig;
  for (const Slot& slot : g_aChildren) {
    const pid_t pid = static_cast<pid_t>(slot.nPid);
    if (pid > 0) SendTo(slot, pid);
  }
  if (g_pfnFinal != nullptr) {
    // The clean-up must not race a command still writing where it removes.
    for (Slot& slot : g_aChildren) {
      const pid_t pid = static_cast<pid_t>(slot.nPid);
      if (pid <= 0 || slot.nSignal != SIGKILL) continue;
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      slot.nPid = 0;
    }
    g_pfnFinal(nSig);
    _exit(128 + nSig);
  }
  errno = nErrno;
}

Slot* Find(pid_t pid) {
  if (pid <= 0) return nullptr;
  for (Slot& slot : g_aChildren) {
    if (static_cast<pid_t>(slot.nPid) == pid) return &slot;
  }
  return nullptr;
}

}  // namespace

void Interruptions::Install(int nFlags) {
  sigset_t held, old;
  SignalSet(&held);
  sigprocmask(SIG_BLOCK, &held, &old);
  if (!g_bSaved) {
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], nullptr, &g_aSaved[i]);
    g_startMask = old;
    g_bSaved = true;
  }
  g_nOwnerPid = getpid();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sa.sa_mask = held;
  sa.sa_flags = (nFlags & kRestart) != 0 ? SA_RESTART : 0;
  for (int i = 0; i < kSignalCount; ++i) {
    if ((nFlags & kHandleIgnored) == 0 && g_aSaved[i].sa_handler == SIG_IGN) continue;
    sigaction(kSignals[i], &sa, nullptr);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void Interruptions::Restore() {
  if (!g_bSaved) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_aSaved[i], nullptr);
  g_nOwnerPid = 0;
}

int Interruptions::IsInstalled() {
  return g_nOwnerPid != 0 && static_cast<pid_t>(g_nOwnerPid) == getpid() ? 1 : 0;
}

int Interruptions::Pending() { return static_cast<int>(g_nSignal); }

void Interruptions::SetFinalAction(FinalAction pfnAction) {
  sigset_t saved;
  Block(saved);
  g_pfnFinal = pfnAction;
  Unblock(saved);
}

int Interruptions::SignalChild(pid_t pid, int nSignal) {
  const Slot* pSlot = Find(pid);
  if (pSlot == nullptr) return -1;
  return kill(pSlot->bGroup ? -pid : pid, nSignal) == 0 ? 0 : -1;
}

void Interruptions::ReapDetached() {
  for (Slot& slot : g_aChildren) {
    const pid_t pid = static_cast<pid_t>(slot.nPid);
    if (pid <= 0 || !slot.bDetached) continue;
    siginfo_t info;
    info.si_pid = 0;
    const int nResult = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (nResult < 0 && errno == EINTR) continue;
    if (nResult == 0 && info.si_pid == 0) continue;  // still running
    // Ended, or no longer our child: forgotten before its number is freed.
    slot.nPid = 0;
    while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

void Interruptions::Block(sigset_t& saved) {
  sigset_t set;
  SignalSet(&set);
  sigprocmask(SIG_BLOCK, &set, &saved);
}

void Interruptions::Unblock(const sigset_t& saved) { sigprocmask(SIG_SETMASK, &saved, nullptr); }

void Interruptions::ResetInChild() {
  if (g_bSaved) {
    for (int i = 0; i < kSignalCount; ++i) {
      signal(kSignals[i], g_aSaved[i].sa_handler == SIG_IGN ? SIG_IGN : SIG_DFL);
    }
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &g_startMask, nullptr);
    return;
  }
  for (int nSig : kSignals) signal(nSig, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

int Interruptions::Add(pid_t pid, int nSignal, bool bGroup) {
  for (Slot& slot : g_aChildren) {
    if (slot.nPid != 0) continue;
    slot.nSignal = nSignal;
    slot.bGroup = bGroup ? 1 : 0;
    slot.bDetached = 0;
    slot.nPid = pid;
    return 0;
  }
  return -1;
}

void Interruptions::Forget(pid_t pid) {
  Slot* pSlot = Find(pid);
  if (pSlot != nullptr) pSlot->nPid = 0;
}

void Interruptions::Detach(pid_t pid) {
  Slot* pSlot = Find(pid);
  if (pSlot != nullptr) pSlot->bDetached = 1;
}
