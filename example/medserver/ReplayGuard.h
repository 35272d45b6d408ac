// ReplayGuard: which nonce counts the server has taken with each nonce and
// client nonce (cnonce), so that a login overheard on the wire cannot open a
// page a second time.
//
// The HTTP library keeps a record of counts per nonce too, but it starts a
// nonce's record afresh whenever it hands that nonce out again (all through
// the second it was made in), and it never marks the highest count it has
// taken as used once a higher one comes: both let a repeated login through.
// This record is kept per nonce and cnonce, for the lifetime of a nonce
// after its first use, with at most kMaxEntries of them (the oldest dropped
// first); counts more than 64 below the highest one taken are refused.
// Thread-safe.
#ifndef EXAMPLE_MEDSERVER_REPLAYGUARD_H_
#define EXAMPLE_MEDSERVER_REPLAYGUARD_H_

#include <stdint.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

class ReplayGuard {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxEntries = 65536;

  // nLifetimeSeconds: how long a nonce is taken after it was made.
  explicit ReplayGuard(unsigned int nLifetimeSeconds);
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;
  ~ReplayGuard();

  // 1 when nCount was not taken before with szNonce and szCnonce (and is
  // now recorded as taken), 0 for a count seen before.
  int Take(const std::string& szNonce, const std::string& szCnonce, uint64_t nCount,
           Clock::time_point now);

 private:
  struct Window {
    uint64_t nHighest;  // the highest count taken
    uint64_t nBelow;    // bit i: count nHighest - 1 - i was taken
  };

  const Clock::duration m_lifetime;
  std::mutex m_mutex;
  // By a 64-bit hash of nonce and cnonce; a collision only costs a client a
  // retry, as if its count had been used.
  std::unordered_map<uint64_t, Window> m_windows;
  std::deque<std::pair<Clock::time_point, uint64_t>> m_byAge;  // first use, key
};

#endif  // EXAMPLE_MEDSERVER_REPLAYGUARD_H_
