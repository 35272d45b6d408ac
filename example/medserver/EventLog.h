// EventLog: the sample server's log on standard error, one line per event,
// each starting with "medserver: ".
//
// State changes (listening, slowing an address down, stopping) are always
// written. Refusals are written the first time a text is seen within a
// summary period; repeats of it are counted and written as one line
// "<text> (N more times)" when the period ends (Flush), and at most
// kDistinctPerPeriod different refusal texts are written per period, the rest
// summed up as "N further refusals not shown". Routine events (pages served,
// login challenges) are written only when verbose; a verbose log writes every
// refusal as it happens. Thread-safe.
#ifndef EXAMPLE_MEDSERVER_EVENTLOG_H_
#define EXAMPLE_MEDSERVER_EVENTLOG_H_

#include <map>
#include <mutex>
#include <string>

class EventLog {
 public:
  // Different refusal texts written per summary period.
  static constexpr size_t kDistinctPerPeriod = 20;

  explicit EventLog(bool bVerbose);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog();

  bool Verbose() const { return m_bVerbose; }

  // Writes "medserver: <szText>".
  void Note(const std::string& szText);
  // A refusal: written, counted or dropped as the header says.
  void Refusal(const std::string& szText);
  // Written only when verbose.
  void Routine(const std::string& szText);
  // Ends the summary period: writes the counts of repeated and unshown
  // refusals and starts a new period.
  void Flush();

 private:
  void Write(const std::string& szText);

  const bool m_bVerbose;
  std::mutex m_mutex;
  // The refusal texts written in this period and how often each came again.
  std::map<std::string, unsigned long> m_repeats;
  unsigned long m_nUnshown;
};

#endif  // EXAMPLE_MEDSERVER_EVENTLOG_H_
