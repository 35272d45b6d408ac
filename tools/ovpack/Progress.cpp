/*
 * Counts bytes and keeps one status line on the terminal current by overwriting it. Advance adds
 * to the count and calls Draw, which limits its own rate and records the object in g_pDrawn;
 * ClearForMessage reaches the line through that pointer. Clear and Done both drop the pointer, so
 * it does not outlast the object.
 */
#include "tools/ovpack/Progress.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

// The progress whose line is on the terminal now.
Progress* g_pDrawn = nullptr;

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time keeps durations and rates right when the system clock is set.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Size(double n) {
  char buf[32];
  if (n >= 1024.0 * 1024 * 1024) {
    snprintf(buf, sizeof buf, "%.1f GiB", n / (1024.0 * 1024 * 1024));
  } else if (n >= 1024.0 * 1024) {
    snprintf(buf, sizeof buf, "%.1f MiB", n / (1024.0 * 1024));
  } else if (n >= 1024.0) {
    snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  } else {
    snprintf(buf, sizeof buf, "%.0f B", n);
  }
  return buf;
}

}  // namespace

Progress::Progress(const char* szWhat, long long nTotal, bool bQuiet)
    : m_what(szWhat),
      m_nTotal(nTotal),
      m_bShown(!bQuiet && isatty(STDERR_FILENO) == 1),
      m_fStart(Now()) {}

Progress::~Progress() { Clear(); }

void Progress::Advance(size_t n) {
  m_nDone += static_cast<long long>(n);
  if (m_bShown) Draw(false);
}

void Progress::Draw(bool bForce) {
  const double now = Now();
  // A negative m_fLastDraw means no line stands, so the next draw is not held back.
  if (!bForce && m_fLastDraw >= 0 && now - m_fLastDraw < 0.1) return;
  m_fLastDraw = now;
  const double elapsed = now - m_fStart;
  std::string line = "\rovpack: " + m_what + "  " + Size(static_cast<double>(m_nDone));
  if (m_nTotal > 0) {
    // An estimated total may be passed; the line never shows more than it.
    const long long done = m_nDone < m_nTotal ? m_nDone : m_nTotal;
    char pct[16];
    // Rounded down: 299 of 300 bytes gives 99%.
    snprintf(pct, sizeof pct, "  %d%%", static_cast<int>(done * 100 / m_nTotal));
    line = "\rovpack: " + m_what + "  " + Size(static_cast<double>(done)) + " of " +
           Size(static_cast<double>(m_nTotal)) + pct;
  }
  // The average since construction, over the uncapped count; within the first 50 ms it would be
  // too erratic to show.
  if (elapsed > 0.05) line += "  " + Size(static_cast<double>(m_nDone) / elapsed) + "/s";
  // Erases what a longer earlier line would leave behind.
  line += "\033[K";
  fputs(line.c_str(), stderr);
  fflush(stderr);
  m_bDrawn = true;
  g_pDrawn = this;
}

void Progress::ClearForMessage() {
  if (g_pDrawn != nullptr) g_pDrawn->Clear();
}

void Progress::Clear() {
  if (!m_bDrawn) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  m_bDrawn = false;
  m_fLastDraw = -1;
  if (g_pDrawn == this) g_pDrawn = nullptr;
}

void Progress::Done(const char* szDone) {
  if (!m_bShown) return;
  const double elapsed = Now() - m_fStart;
  std::string line = "\rovpack: " + std::string(szDone) + " " + Size(static_cast<double>(m_nDone));
  char tail[64];
  snprintf(tail, sizeof tail, " in %.1f s", elapsed);
  line += tail;
  if (elapsed > 0.05) line += " (" + Size(static_cast<double>(m_nDone) / elapsed) + "/s)";
  line += "\033[K\n";
  fputs(line.c_str(), stderr);
  fflush(stderr);
  // With both flags down, later Advance calls only count, and the destructor's Clear leaves the
  // summary standing.
  m_bDrawn = false;
  m_bShown = false;
  if (g_pDrawn == this) g_pDrawn = nullptr;
}
