/*
 * Writes log lines to standard error and, unless verbose, condenses refusals: the map counts
 * repeats of the texts already written, and Flush reports those counts and empties it.
 */
#include "example/medserver/EventLog.h"

#include <cstdio>

EventLog::EventLog(bool bVerbose) : m_bVerbose(bVerbose), m_nUnshown(0) {}

EventLog::~EventLog() = default;

void EventLog::Write(const std::string& szText) {
  // One call per line, so that lines of two threads never interleave.
  fprintf(stderr, "medserver: %s\n", szText.c_str());
}

void EventLog::Note(const std::string& szText) { Write(szText); }

void EventLog::Routine(const std::string& szText) {
  if (m_bVerbose) Write(szText);
}

void EventLog::Refusal(const std::string& szText) {
  // Nothing is counted in verbose mode, so Flush then has nothing to sum up.
  if (m_bVerbose) {
    Write(szText);
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_repeats.find(szText);
  if (it != m_repeats.end()) {
    ++it->second;
  } else if (m_repeats.size() < kDistinctPerPeriod) {
    // Starts at 0 because the count covers repeats only; this first occurrence is written at once.
    m_repeats.emplace(szText, 0);
    Write(szText);
  } else {
    ++m_nUnshown;
  }
}

void EventLog::Flush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& entry : m_repeats) {
    // A count of 0 means the text came once and its line is already out.
    if (entry.second > 0) {
      Write(entry.first + " (" + std::to_string(entry.second) + " more " +
            (entry.second == 1 ? "time)" : "times)"));
    }
  }
  if (m_nUnshown > 0) {
    Write(std::to_string(m_nUnshown) + " further " + (m_nUnshown == 1 ? "refusal" : "refusals") +
          " not shown");
  }
  m_repeats.clear();
  m_nUnshown = 0;
}
