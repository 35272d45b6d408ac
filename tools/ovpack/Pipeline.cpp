#include "tools/ovpack/Pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "sys/Descriptor.h"
#include "sys/Subprocess.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"

namespace {

const size_t kBlock = 1 << 20;

// Setting fd to -1 makes a second call harmless and tells Run's loop that this stream is done.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void SetNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Starts c in child, reading fdIn and writing fdOut; an interruption sends
// it SIGTERM. Returns 0, or -1 (errno set).
int StartCommand(Subprocess& child, const Pipeline::Command& c, int fdIn, int fdOut) {
  Subprocess::Options opts;
  opts.fdIn = fdIn;
  opts.fdOut = fdOut;
  opts.szCwd = c.cwd.empty() ? nullptr : c.cwd.c_str();
  opts.env = c.env;
  opts.szWho = "ovpack";
  opts.nInterruptSignal = SIGTERM;
  return child.Start(c.argv, opts);
}

}  // namespace

Pipeline::~Pipeline() {
  CloseAll();
  for (Subprocess& child : m_children) {
    if (!child.IsRunning()) continue;
    child.Signal(SIGTERM);
    child.WaitStatus();
  }
}

void Pipeline::CloseAll() {
  CloseFd(m_fdFeed);
  CloseFd(m_fdRelayIn);
  CloseFd(m_fdRelayOut);
}

// source returns the number of bytes it put in the buffer, 0 at the end, or -1 on failure; Run
// calls it only when the previous block is wholly written.
void Pipeline::FeedFrom(const Source& source, const Counter& onFed) {
  m_source = source;
  m_onFed = onFed;
  m_bFeed = true;
}

void Pipeline::FeedText(const std::string& text, const Counter& onFed) {
  m_text = text;
  m_nTextFed = 0;
  FeedFrom(
      [this](char* buf, size_t n) -> ssize_t {
        const size_t k = std::min(n, m_text.size() - m_nTextFed);
        memcpy(buf, m_text.data() + m_nTextFed, k);
        m_nTextFed += k;
        return static_cast<ssize_t>(k);
      },
      onFed);
}

// Gives exactly n bytes from fd's current position, so fd must stay open until Run returns. With n
// = 2,621,440, the calls give 1,048,576, 1,048,576 and 524,288 bytes, then 0 for the end.
void Pipeline::FeedFile(int fd, long long n, const Counter& onFed) {
  m_nFileLeft = n;
  FeedFrom(
      [this, fd](char* buf, size_t nMax) -> ssize_t {
        const size_t k = static_cast<size_t>(std::min<long long>(m_nFileLeft, nMax));
        if (k == 0) return 0;
        if (Descriptor::ReadAll(fd, buf, k) != 0) return -1;
        m_nFileLeft -= static_cast<long long>(k);
        return static_cast<ssize_t>(k);
      },
      onFed);
}

void Pipeline::RelayAfter(size_t nAfter, const Filter& filter, const Counter& onRelayed) {
  m_nRelayAfter = nAfter;
  m_filter = filter;
  m_onRelayed = onRelayed;
}

int Pipeline::Start(const std::vector<Command>& commands, int fdOut) {
  m_commands = commands;
  int devNull = -1;
  int fdIn = m_fdIn;
  if (m_bFeed) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return Fail(-1, "cannot make a pipe (%s)", strerror(errno));
    fdIn = p[0];
    m_fdFeed = p[1];
  } else if (fdIn < 0) {
    devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    fdIn = devNull;
  }
  int rc = 0;
  for (size_t i = 0; i < m_commands.size() && rc == 0; ++i) {
    int out = fdOut;
    int nextIn = -1;
    if (i + 1 < m_commands.size()) {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
        rc = Fail(-1, "cannot make a pipe (%s)", strerror(errno));
        break;
      }
      out = p[1];
      nextIn = p[0];
      if (i == m_nRelayAfter) {
        // ovpack reads p[0] and writes the next command's input itself.
        int q[2];
        if (pipe2(q, O_CLOEXEC) != 0) {
          close(p[0]);
          close(p[1]);
          rc = Fail(-1, "cannot make a pipe (%s)", strerror(errno));
          break;
        }
        m_fdRelayIn = p[0];
        m_fdRelayOut = q[1];
        nextIn = q[0];
      }
    }
    const Command& c = m_commands[i];
    Subprocess child;
    const int nStarted = StartCommand(child, c, fdIn, out);
    const int startErrno = errno;
    if (fdIn != m_fdIn) close(fdIn);
    if (out != fdOut) close(out);
    fdIn = nextIn;
    if (nStarted != 0) {
      rc = Fail(-1, "cannot start %s (%s)", c.argv[0].c_str(), strerror(startErrno));
    } else {
      m_children.push_back(std::move(child));
    }
  }
  // Left open only when the loop stopped early.
  if (fdIn >= 0 && fdIn != m_fdIn) close(fdIn);
  return rc;
}

// Run's steps return kGoOn to take the next step, kAgain to begin the loop
// anew, or -1 to stop with Run's failure.
enum { kGoOn = 0, kAgain = 1 };

// The descriptors must not block: a full feed pipe would otherwise stop ovpack from draining the
// relay, and the children could wait on it in a circle. With neither feed nor relay, this returns
// 0 at once.
int Pipeline::Run() {
  SetNonBlocking(m_fdFeed);
  SetNonBlocking(m_fdRelayIn);
  SetNonBlocking(m_fdRelayOut);
  RunState st;
  st.feed.resize(m_fdFeed >= 0 ? kBlock : 0);
  st.relayIn.resize(m_fdRelayIn >= 0 ? kBlock : 0);
  while (m_fdFeed >= 0 || m_fdRelayIn >= 0 || m_fdRelayOut >= 0) {
    if (Interruption::Pending()) return -1;
    int rc = RefillFeed(st);
    if (rc == kGoOn) rc = EndRelay(st);
    if (rc == kGoOn) rc = PollAndMove(st);
    if (rc < 0) return -1;
  }
  return 0;
}

int Pipeline::RefillFeed(RunState& st) {
  if (m_fdFeed < 0 || st.nFed != st.nFeed) return kGoOn;
  ssize_t n = m_source(st.feed.data(), st.feed.size());
  if (n < 0) {
    const int e = errno;
    m_bSourceFailed = true;
    CloseFd(m_fdFeed);
    // Restores the source's error, which closing may have overwritten, for the caller.
    errno = e;
    return -1;
  }
  if (n == 0) {
    CloseFd(m_fdFeed);
    return kAgain;
  }
  st.nFeed = static_cast<size_t>(n);
  st.nFed = 0;
  return kGoOn;
}

// Acts once the relay's input is closed and its output drained. The filter is then called a single
// time with null and 0 to hand over what it still holds; bEnded makes the next pass, after those
// bytes are written, close the pipe instead.
int Pipeline::EndRelay(RunState& st) {
  if (m_fdRelayIn >= 0 || m_fdRelayOut < 0 || st.nRelayed != st.relayOut.size()) return kGoOn;
  if (!st.bEnded && m_filter) {
    st.bEnded = true;
    st.relayOut.clear();
    st.nRelayed = 0;
    return m_filter(nullptr, 0, st.relayOut) != 0 ? -1 : kAgain;
  }
  CloseFd(m_fdRelayOut);
  return kAgain;
}

int Pipeline::PollAndMove(RunState& st) {
  struct pollfd fds[3];
  int nFds = 0;
  int iFeed = -1, iIn = -1, iOut = -1;
  if (m_fdFeed >= 0) {
    iFeed = nFds;
    fds[nFds++] = {m_fdFeed, POLLOUT, 0};
  }
  // Reading waits until the last block is written out, so a slow reader holds back the command
  // before it and memory stays bounded.
  if (m_fdRelayIn >= 0 && st.nRelayed == st.relayOut.size()) {
    iIn = nFds;
    fds[nFds++] = {m_fdRelayIn, POLLIN, 0};
  }
  if (m_fdRelayOut >= 0 && st.nRelayed < st.relayOut.size()) {
    iOut = nFds;
    fds[nFds++] = {m_fdRelayOut, POLLOUT, 0};
  }
  // There is no timeout: a signal breaks the wait with EINTR, and the next pass of Run checks for
  // an interruption.
  if (poll(fds, static_cast<nfds_t>(nFds), -1) < 0) return errno == EINTR ? kAgain : -1;
  // Any event counts, not just readiness: a hang-up or error is found by the read or write that
  // follows.
  if (iFeed >= 0 && fds[iFeed].revents != 0) WriteFeed(st);
  if (iIn >= 0 && fds[iIn].revents != 0 && ReadRelay(st) != 0) return -1;
  if (iOut >= 0 && fds[iOut].revents != 0) WriteRelay(st);
  return kGoOn;
}

void Pipeline::WriteFeed(RunState& st) {
  ssize_t w = write(m_fdFeed, st.feed.data() + st.nFed, st.nFeed - st.nFed);
  if (w > 0) {
    st.nFed += static_cast<size_t>(w);
    if (m_onFed) m_onFed(static_cast<size_t>(w));
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    CloseFd(m_fdFeed);  // the first command ended: Finish tells why
  }
}

// Fails only when the filter refuses. A filter may also put out nothing for a block; relayOut is
// then empty, which counts as drained, and reading goes on.
int Pipeline::ReadRelay(RunState& st) {
  ssize_t r = read(m_fdRelayIn, st.relayIn.data(), st.relayIn.size());
  if (r > 0) {
    if (m_onRelayed) m_onRelayed(static_cast<size_t>(r));
    st.relayOut.clear();
    st.nRelayed = 0;
    if (m_filter) return m_filter(st.relayIn.data(), static_cast<size_t>(r), st.relayOut);
    st.relayOut.assign(st.relayIn.data(), static_cast<size_t>(r));
  } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
    CloseFd(m_fdRelayIn);
  }
  return 0;
}

void Pipeline::WriteRelay(RunState& st) {
  ssize_t w =
      write(m_fdRelayOut, st.relayOut.data() + st.nRelayed, st.relayOut.size() - st.nRelayed);
  if (w > 0) {
    st.nRelayed += static_cast<size_t>(w);
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    // The next command ended: stop reading, so that the one before ends
    // too.
    CloseFd(m_fdRelayOut);
    CloseFd(m_fdRelayIn);
    st.relayOut.clear();
    st.nRelayed = 0;
  }
}

int Pipeline::Finish(size_t& failed, std::string& why) {
  CloseAll();
  const std::string brokenPipe = "killed by signal " + std::to_string(SIGPIPE);
  int rc = 0;
  bool bBlamed = false;
  for (size_t i = 0; i < m_children.size(); ++i) {
    std::string whyI;
    int nExit = -1;
    const int rcI = m_children[i].Wait(whyI, &nExit);
    if (rcI == 0) continue;
    if (m_commands[i].nWarningStatus != 0 && nExit == m_commands[i].nWarningStatus) continue;
    if (rc == 0 || (!bBlamed && whyI != brokenPipe)) {
      failed = i;
      why = whyI;
      bBlamed = whyI != brokenPipe;
    }
    rc = -1;
  }
  return rc;
}
