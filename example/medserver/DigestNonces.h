// DigestNonces: the nonces of the sample server's Digest challenges. Every
// challenge gets a nonce of its own, and a login is taken only on a nonce
// this server made, while it is fresh, with a nonce count not taken before.
//
// A nonce is the hex text of its time, a sequence number, random bytes and a
// keyed MAC (HMAC-MD5 under a key drawn at Init) over those and the realm, so
// checking one needs no record of the nonces handed out; a nonce made for
// another realm, by another run of the server or by anybody else fails the
// MAC. What a nonce was used for is recorded from its first login on: the
// highest count taken and which of the 64 counts below it were taken. Such a
// record is kept for the nonce's whole lifetime, so a count taken once is
// refused for as long as the nonce itself is accepted. At most nMaxInUse
// nonces are in use at once: when a further one is first used, the record of
// the oldest in use is dropped and that nonce is refused from then on, as an
// expired one is (its client gets a fresh nonce). Thread-safe.
#ifndef EXAMPLE_MEDSERVER_DIGESTNONCES_H_
#define EXAMPLE_MEDSERVER_DIGESTNONCES_H_

#include <stdint.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

class DigestNonces {
 public:
  using Clock = std::chrono::steady_clock;

  // nLifetimeSeconds: how long a nonce is accepted after it was made.
  DigestNonces(unsigned int nLifetimeSeconds, size_t nMaxInUse);
  DigestNonces(const DigestNonces&) = delete;
  DigestNonces& operator=(const DigestNonces&) = delete;
  ~DigestNonces();

  // Draws the key and the opaque value. Returns 0, or -1 with errno set when
  // the system has no random bytes to give. REQUIRES: called once, before
  // Make, Take or Opaque.
  int Init();

  // 16 random hex digits, the same for every challenge of this run: the
  // challenges' opaque value.
  const std::string& Opaque() const { return m_szOpaque; }

  // A new nonce (80 lowercase hex digits) for a challenge in szRealm, made at
  // now.
  std::string Make(const std::string& szRealm, Clock::time_point now);

  // 1 when szNonce was made by Make for szRealm no longer than the lifetime
  // before now, its record was not dropped, and nCount was not taken with it
  // before: nCount is then recorded as taken. Else 0, which a client with
  // the right password answers with a fresh nonce (stale=true). REQUIRES:
  // nCount is not 0 and the login's response was checked (only a client that
  // knows the password makes records).
  int Take(const std::string& szNonce, const std::string& szRealm, uint64_t nCount,
           Clock::time_point now);

  // The number of nonces whose records are kept.
  size_t InUse() const;

 private:
  struct Window {
    uint64_t nHighest;  // the highest count taken
    uint64_t nBelow;    // bit i: count nHighest - 1 - i was taken
  };

  // The 16-byte MAC of the nonce's fields (24 bytes) and the realm.
  void Mac(const uint8_t* pFields, const std::string& szRealm, uint8_t aMac[16]) const;

  const Clock::duration m_lifetime;
  const size_t m_nMaxInUse;
  const Clock::time_point m_start;  // what the nonces' times count from
  uint8_t m_aKey[64];               // HMAC-MD5 key, one block
  std::string m_szOpaque;
  mutable std::mutex m_mutex;
  uint64_t m_nNextSequence;
  // Nonces of a sequence number up to this one that have no record were
  // dropped (or expired): refused.
  uint64_t m_nDroppedUpTo;
  // By sequence number, which is also the order in which nonces were made.
  std::map<uint64_t, std::pair<Clock::time_point, Window>> m_inUse;
};

#endif  // EXAMPLE_MEDSERVER_DIGESTNONCES_H_
