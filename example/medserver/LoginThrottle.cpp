/*
 * Slows down password guessing by giving out points in time at which a login may be checked or
 * answered. Failures are counted per account and, within it, per client address; the account's
 * count sets the spacing of turns, the address's count decides who must queue before a check.
 * TakeTurn is asked before a login is checked, then Failed or Succeeded reports the outcome, and
 * Expire has to be called now and then because nothing else forgets failures by age. One mutex
 * guards all the accounts.
 */
#include "example/medserver/LoginThrottle.h"

#include <algorithm>

LoginThrottle::LoginThrottle() = default;

LoginThrottle::~LoginThrottle() = default;

// The spacing is 1 second up to kFreeFailures and doubles with every further kFailuresPerDoubling
// failures: three doublings give 8 seconds, unless kMaxIntervalSeconds is less. The test against
// 31 keeps the shift within the width of the type for very large counts.
LoginThrottle::Clock::duration LoginThrottle::Interval(unsigned int nFailures) {
  unsigned int nDoublings =
      nFailures < kFreeFailures ? 0 : (nFailures - kFreeFailures) / kFailuresPerDoubling;
  unsigned int nSeconds = kMaxIntervalSeconds;
  if (nDoublings < 31) nSeconds = std::min(kMaxIntervalSeconds, 1u << nDoublings);
  return std::chrono::seconds(nSeconds);
}

// Hands out the next free turn and books the one after it. With nextTurn 2 seconds ahead and an
// interval of 4, the caller gets now + 2 and nextTurn becomes now + 6. No turn lies more than
// kMaxHoldSeconds ahead. REQUIRES: m_mutex held.
LoginThrottle::Clock::time_point LoginThrottle::Turn(Account* pAccount, Clock::time_point now) {
  Clock::time_point turn =
      std::min(std::max(now, pAccount->nextTurn), now + std::chrono::seconds(kMaxHoldSeconds));
  pAccount->nextTurn = turn + Interval(pAccount->nFailures);
  return turn;
}

std::string LoginThrottle::EndLine(const std::string& szAccount, const Account& account) {
  return "logins as " + szAccount + " no longer slowed (" + std::to_string(account.nFailures) +
         " failed)";
}

LoginThrottle::Clock::time_point LoginThrottle::TakeTurn(const std::string& szAccount,
                                                         const std::string& szAddress,
                                                         Clock::time_point now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_accounts.find(szAccount);
  if (it == m_accounts.end()) return now;
  auto guesser = it->second.guessers.find(szAddress);
  // Only an address that itself failed kGuessingFailures times has to queue, so the account's
  // owner elsewhere is not held up by somebody else's guesses.
  if (guesser == it->second.guessers.end() || guesser->second.nFailures < kGuessingFailures) {
    return now;
  }
  // The queue is already longer than a login may be held: max() means no turn was given. nextTurn
  // stays as it is, so such attempts do not lengthen the queue.
  if (it->second.nextTurn > now + std::chrono::seconds(kMaxHoldSeconds)) {
    return Clock::time_point::max();
  }
  return Turn(&it->second, now);
}

LoginThrottle::Clock::time_point LoginThrottle::Failed(const std::string& szAccount,
                                                       const std::string& szAddress,
                                                       Clock::time_point now, bool bTurnTaken,
                                                       std::string* pszNote,
                                                       std::string* pszGuessing) {
  pszNote->clear();
  pszGuessing->clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  Account& account = m_accounts[szAccount];
  ++account.nFailures;
  account.lastFailure = now;
  auto guesser = account.guessers.find(szAddress);
  if (guesser == account.guessers.end()) {
    // Bounds the memory one account can take: the address whose last failure is oldest makes room,
    // and its count starts from nothing if it fails again.
    if (account.guessers.size() >= kMaxAddresses) {
      account.guessers.erase(std::min_element(account.guessers.begin(), account.guessers.end(),
                                              [](const std::pair<const std::string, Guesser>& a,
                                                 const std::pair<const std::string, Guesser>& b) {
                                                return a.second.lastFailure < b.second.lastFailure;
                                              }));
    }
    guesser = account.guessers.emplace(szAddress, Guesser{0, now}).first;
  }
  // Testing for equality yields the note once, when the count reaches the threshold, and not on
  // each later failure.
  if (++guesser->second.nFailures == kGuessingFailures) {
    *pszGuessing = "slowing logins from " + szAddress + " as " + szAccount + " after " +
                   std::to_string(kGuessingFailures) + " failed ones";
  }
  guesser->second.lastFailure = now;
  if (account.nFailures < kFreeFailures) return now;
  if (account.nFailures == kFreeFailures) {
    // The slow-down starts with an empty queue: without a turn taken before, this failure is
    // answered at once and the next one waits.
    account.nextTurn = now;
    *pszNote = "slowing logins as " + szAccount + " after " + std::to_string(kFreeFailures) +
               " failed ones: wrong ones answered one per second, longer with each failure";
  }
  // A turn from TakeTurn has already moved nextTurn; taking another would charge the same attempt
  // twice.
  return bTurnTaken ? now : Turn(&account, now);
}

std::string LoginThrottle::Succeeded(const std::string& szAccount, const std::string& szAddress,
                                     Clock::time_point now, bool bEndsSlowDown) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_accounts.find(szAccount);
  if (it == m_accounts.end()) return "";
  Account& account = it->second;
  // Here only this address is cleared. The account's failures and queue stay, so wrong logins from
  // elsewhere are still slowed.
  if (!bEndsSlowDown) {
    account.guessers.erase(szAddress);
    if (account.guessers.empty() && account.nFailures == 0) m_accounts.erase(it);
    return "";
  }
  // The line quotes the failure count, so it is built before the count is reset.
  std::string szLine = account.nFailures >= kFreeFailures ? EndLine(szAccount, account) : "";
  account.nFailures = 0;
  account.nextTurn = now;
  account.guessers.erase(szAddress);
  // Other guessing addresses keep their counts and still have to take turns, so the account stays
  // while it has some.
  if (account.guessers.empty()) m_accounts.erase(it);
  return szLine;
}

std::vector<std::string> LoginThrottle::Expire(Clock::time_point now) {
  const auto forget = std::chrono::seconds(kForgetSeconds);
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_accounts.begin(); it != m_accounts.end();) {
    Account& account = it->second;
    for (auto g = account.guessers.begin(); g != account.guessers.end();) {
      g = now - g->second.lastFailure >= forget ? account.guessers.erase(g) : std::next(g);
    }
    // The account's count ages by its own last failure, apart from those of its addresses. It may
    // already be 0 after a success, and then no line is due.
    if (account.nFailures > 0 && now - account.lastFailure >= forget) {
      if (account.nFailures >= kFreeFailures) lines.push_back(EndLine(it->first, account));
      account.nFailures = 0;
    }
    // erase returns the following element, so the loop goes on safely after an account is dropped.
    it = account.nFailures == 0 && account.guessers.empty() ? m_accounts.erase(it) : std::next(it);
  }
  return lines;
}
