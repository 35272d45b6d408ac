#include "example/medserver/LoginThrottle.h"

#include <algorithm>

#include "example/medserver/ConnectionGuard.h"

LoginThrottle::LoginThrottle() = default;

LoginThrottle::~LoginThrottle() = default;

LoginThrottle::Clock::duration LoginThrottle::Interval(unsigned int nFailures) {
  unsigned int nDoublings = (nFailures - kFreeFailures) / kFailuresPerDoubling;
  unsigned int nSeconds = kMaxIntervalSeconds;
  if (nDoublings < 31) nSeconds = std::min(kMaxIntervalSeconds, 1u << nDoublings);
  return std::chrono::seconds(nSeconds);
}

std::string LoginThrottle::EndLine(uint32_t nAddress, const Record& record) {
  return "logins from " + ConnectionGuard::AddressText(nAddress) + " no longer slowed (" +
         std::to_string(record.nFailures) + " failed)";
}

LoginThrottle::Clock::time_point LoginThrottle::TakeTurn(uint32_t nAddress, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_records.find(nAddress);
  if (it == m_records.end() || !Slowed(it->second)) return now;
  Record& record = it->second;
  Clock::time_point turn = std::max(now, record.nextTurn);
  record.nextTurn = turn + Interval(record.nFailures);
  return turn;
}

std::string LoginThrottle::Failed(uint32_t nAddress, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_records.find(nAddress);
  if (it == m_records.end()) {
    if (m_records.size() >= kMaxAddresses) {
      auto oldest = std::min_element(m_records.begin(), m_records.end(),
                                     [](const std::pair<const uint32_t, Record>& a,
                                        const std::pair<const uint32_t, Record>& b) {
                                       return a.second.lastFailure < b.second.lastFailure;
                                     });
      m_records.erase(oldest);
    }
    it = m_records.emplace(nAddress, Record{0, now, now}).first;
  }
  Record& record = it->second;
  ++record.nFailures;
  record.lastFailure = now;
  if (record.nFailures != kFreeFailures) return "";
  record.nextTurn = now + Interval(record.nFailures);
  return "slowing logins from " + ConnectionGuard::AddressText(nAddress) + " after " +
         std::to_string(record.nFailures) + " failed ones: one answer per second, longer with " +
         "each failure";
}

std::string LoginThrottle::Succeeded(uint32_t nAddress) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_records.find(nAddress);
  if (it == m_records.end()) return "";
  std::string szLine = Slowed(it->second) ? EndLine(nAddress, it->second) : "";
  m_records.erase(it);
  return szLine;
}

std::vector<std::string> LoginThrottle::Expire(Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_records.begin(); it != m_records.end();) {
    if (now - it->second.lastFailure >= std::chrono::seconds(kForgetSeconds)) {
      if (Slowed(it->second)) lines.push_back(EndLine(it->first, it->second));
      it = m_records.erase(it);
    } else {
      ++it;
    }
  }
  return lines;
}
