/*
 * Refuses a nonce count that comes twice. Take hashes nonce and cnonce to one key, drops old
 * records from the front of m_byAge together with their m_windows entries, then tests the count
 * against a sliding window of 64 bits. Both containers hold the same keys and change only under
 * m_mutex.
 */
#include "example/medserver/ReplayGuard.h"

namespace {

// FNV-1a, 64 bits: a stable hash of the same width on 32- and 64-bit builds.
uint64_t Hash(const std::string& szNonce, const std::string& szCnonce) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (char c : szNonce) add(static_cast<unsigned char>(c));
  // The zero byte parts the two texts: without it "ab" + "c" and "a" + "bc" would hash alike.
  add(0);
  for (char c : szCnonce) add(static_cast<unsigned char>(c));
  return h;
}

}  // namespace

ReplayGuard::ReplayGuard(unsigned int nLifetimeSeconds)
    : m_lifetime(std::chrono::seconds(nLifetimeSeconds)) {}

ReplayGuard::~ReplayGuard() = default;

int ReplayGuard::Take(const std::string& szNonce, const std::string& szCnonce, uint64_t nCount,
                      Clock::time_point now) {
  const uint64_t nKey = Hash(szNonce, szCnonce);
  std::lock_guard<std::mutex> lock(m_mutex);
  while (!m_byAge.empty() &&
         (m_byAge.size() >= kMaxEntries || now - m_byAge.front().first > m_lifetime)) {
    m_windows.erase(m_byAge.front().second);
    m_byAge.pop_front();
  }
  auto it = m_windows.find(nKey);
  if (it == m_windows.end()) {
    m_windows.emplace(nKey, Window{nCount, 0});
    m_byAge.emplace_back(now, nKey);
    return 1;
  }
  Window& w = it->second;
  if (nCount > w.nHighest) {
    // From highest 5 to 8 the shift is 3: bit 0 (count 4) becomes bit 3, and bit 2 now stands for
    // 5.
    uint64_t nShift = nCount - w.nHighest;
    // The old highest count moves into the window as taken.
    if (nShift > 64) {
      w.nBelow = 0;
    } else {
      // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case.
      w.nBelow = (nShift == 64 ? 0 : w.nBelow << nShift) | (uint64_t{1} << (nShift - 1));
    }
    w.nHighest = nCount;
    return 1;
  }
  if (nCount == w.nHighest || w.nHighest - nCount > 64) return 0;
  uint64_t nBit = uint64_t{1} << (w.nHighest - nCount - 1);
  if (w.nBelow & nBit) return 0;
  w.nBelow |= nBit;
  return 1;
}
