/*
 * Makes nonces that carry their own proof of origin and records which counts were used with them.
 * Make packs time, sequence number and random bytes, appends a MAC and returns the hex text,
 * storing nothing about the nonce. Take decodes that text, recomputes the MAC, checks the age and
 * only then looks at the records, which are keyed by sequence number. The mutex guards the
 * sequence counter, the records and the dropped mark; the key is read without it, so Init must
 * have finished before other threads call in.
 */
#include "example/medserver/DigestNonces.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "credentials/md5.h"

namespace {

// Time, sequence number and random bytes, 8 bytes each, then the MAC.
const size_t kFieldBytes = 24;
const size_t kMacBytes = 16;
const size_t kNonceDigits = 2 * (kFieldBytes + kMacBytes);

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on until the buffer is full.
int FillRandom(uint8_t* pBuf, size_t nLen) {
  size_t nDone = 0;
  while (nDone < nLen) {
    ssize_t n = getrandom(pBuf + nDone, nLen - nDone, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    nDone += static_cast<size_t>(n);
  }
  return 0;
}

// Most significant byte first, the order in which GetUint64 reads the number back.
void PutUint64(uint64_t n, uint8_t* p) {
  for (int i = 7; i >= 0; --i, n >>= 8) p[i] = static_cast<uint8_t>(n);
}

uint64_t GetUint64(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | p[i];
  return n;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 0x0f];
  }
  return s;
}

// Takes lowercase digits only, as Hex writes them, so each nonce has a single accepted spelling.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

DigestNonces::DigestNonces(unsigned int nLifetimeSeconds, size_t nMaxInUse)
    : m_lifetime(std::chrono::seconds(nLifetimeSeconds)),
      m_nMaxInUse(nMaxInUse),
      m_start(Clock::now()),
      m_aKey{},
      m_nNextSequence(1),
      m_nDroppedUpTo(0) {}

DigestNonces::~DigestNonces() = default;

int DigestNonces::Init() {
  uint8_t aOpaque[8];
  // Only the first 32 of the key's 64 bytes are drawn. The others stay zero from the constructor,
  // which is how HMAC pads a key shorter than the hash's block.
  if (FillRandom(m_aKey, 32) != 0 || FillRandom(aOpaque, sizeof aOpaque) != 0) return -1;
  m_szOpaque = Hex(aOpaque, sizeof aOpaque);
  return 0;
}

void DigestNonces::Mac(const uint8_t* pFields, const std::string& szRealm, uint8_t aMac[16]) const {
  // HMAC (RFC 2104) over MD5: MD5(key ^ opad, MD5(key ^ ipad, text)).
  uint8_t aPad[64];
  for (size_t i = 0; i < sizeof aPad; ++i) aPad[i] = static_cast<uint8_t>(m_aKey[i] ^ 0x36);
  OV_md5_state state;
  OV_md5_init(&state);
  OV_md5_append(&state, aPad, sizeof aPad);
  OV_md5_append(&state, pFields, static_cast<int32_t>(kFieldBytes));
  OV_md5_append(&state, reinterpret_cast<const uint8_t*>(szRealm.data()),
                static_cast<int32_t>(szRealm.size()));
  uint8_t aInner[16];
  OV_md5_finish(aInner, &state);
  for (size_t i = 0; i < sizeof aPad; ++i) aPad[i] = static_cast<uint8_t>(m_aKey[i] ^ 0x5c);
  OV_md5_init(&state);
  OV_md5_append(&state, aPad, sizeof aPad);
  OV_md5_append(&state, aInner, sizeof aInner);
  OV_md5_finish(aMac, &state);
}

std::string DigestNonces::Make(const std::string& szRealm, Clock::time_point now) {
  uint8_t aNonce[kFieldBytes + kMacBytes];
  // Counted from the start of this record, so that a nonce says nothing
  // about how long the machine has been up.
  PutUint64(static_cast<uint64_t>((now - m_start).count()), aNonce);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    PutUint64(m_nNextSequence++, aNonce + 8);
  }
  // Without random bytes the nonce is still unique and unforgeable; they only
  // make it harder to foresee.
  if (FillRandom(aNonce + 16, 8) != 0) memset(aNonce + 16, 0, 8);
  // The MAC covers the 24 bytes before it, so they must all be filled in by now.
  Mac(aNonce, szRealm, aNonce + kFieldBytes);
  return Hex(aNonce, sizeof aNonce);
}

int DigestNonces::Take(const std::string& szNonce, const std::string& szRealm, uint64_t nCount,
                       Clock::time_point now) {
  if (szNonce.size() != kNonceDigits || nCount == 0) return 0;
  uint8_t aNonce[kFieldBytes + kMacBytes];
  for (size_t i = 0; i < sizeof aNonce; ++i) {
    int nHigh = HexValue(szNonce[2 * i]);
    int nLow = HexValue(szNonce[2 * i + 1]);
    if (nHigh < 0 || nLow < 0) return 0;
    aNonce[i] = static_cast<uint8_t>(nHigh << 4 | nLow);
  }
  uint8_t aMac[kMacBytes];
  Mac(aNonce, szRealm, aMac);
  // Every byte compared, so that the time taken says nothing about the MAC.
  uint8_t nDiff = 0;
  for (size_t i = 0; i < kMacBytes; ++i) nDiff |= aMac[i] ^ aNonce[kFieldBytes + i];
  if (nDiff != 0) return 0;
  const Clock::time_point made =
      m_start + Clock::duration(static_cast<Clock::rep>(GetUint64(aNonce)));
  // The time comes from the nonce itself, which can be relied on only because the MAC has already
  // matched.
  if (made > now || now - made > m_lifetime) return 0;
  const uint64_t nSequence = GetUint64(aNonce + 8);

  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_inUse.find(nSequence);
  if (it == m_inUse.end()) {
    // Without a record, a number at or below the mark may belong to a nonce whose record was
    // dropped. Its used counts are no longer known, so it is refused rather than started afresh,
    // which could accept a count twice.
    if (nSequence <= m_nDroppedUpTo) return 0;
    while (!m_inUse.empty() && now - m_inUse.begin()->second.first > m_lifetime) {
      // A record can be added with a number below the mark, when this loop raises the mark past
      // it; max keeps the mark from moving back when that record goes.
      m_nDroppedUpTo = std::max(m_nDroppedUpTo, m_inUse.begin()->first);
      m_inUse.erase(m_inUse.begin());
    }
    if (m_inUse.size() >= m_nMaxInUse) {
      // The oldest nonce gives way; a nonce older than all in use is that one.
      uint64_t nOldest = std::min(nSequence, m_inUse.begin()->first);
      m_nDroppedUpTo = std::max(m_nDroppedUpTo, nOldest);
      // The new nonce is itself the oldest, so it is refused and the existing records stay.
      if (nOldest == nSequence) return 0;
      m_inUse.erase(m_inUse.begin());
    }
    m_inUse.emplace(nSequence, std::make_pair(made, Window{nCount, 0}));
    return 1;
  }
  Window& w = it->second.second;
  if (nCount > w.nHighest) {
    uint64_t nShift = nCount - w.nHighest;
    // The old highest count moves into the window as taken.
    if (nShift > 64) {
      w.nBelow = 0;
    } else {
      // Moves the window up to the new highest count. From highest 5 to count 7 the shift is 2:
      // the old bits move up by 2 and bit 1 is set for count 5, as 7 - 1 - 1 = 5. A shift by 64 is
      // undefined for a 64-bit value, so that case starts from 0 and sets only bit 63.
      w.nBelow = (nShift == 64 ? 0 : w.nBelow << nShift) | (uint64_t{1} << (nShift - 1));
    }
    w.nHighest = nCount;
    return 1;
  }
  // A count more than 64 below the highest has left the window, so whether it was used is unknown
  // and it is refused.
  if (nCount == w.nHighest || w.nHighest - nCount > 64) return 0;
  // With highest 7, count 5 gives 7 - 5 - 1, bit 1.
  uint64_t nBit = uint64_t{1} << (w.nHighest - nCount - 1);
  if (w.nBelow & nBit) return 0;
  w.nBelow |= nBit;
  return 1;
}

size_t DigestNonces::InUse() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_inUse.size();
}
