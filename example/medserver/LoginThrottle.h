// LoginThrottle: slows down the logins of a client address that keeps
// failing them, so that guessing a password online takes years.
//
// The first kFreeFailures failed logins of an address cost nothing. From
// then on the address is slowed: its logins are checked one at a time, one
// per interval, whatever number of connections it uses; the interval starts
// at 1 s and doubles with every kFailuresPerDoubling further failures, up to
// kMaxIntervalSeconds. A correct login from the address, or kForgetSeconds
// without a failed one, ends this. Other addresses are not affected. At most
// kMaxAddresses addresses are remembered (the one whose last failure is
// oldest is forgotten first). Addresses are IPv4 addresses in network byte
// order. Thread-safe.
#ifndef EXAMPLE_MEDSERVER_LOGINTHROTTLE_H_
#define EXAMPLE_MEDSERVER_LOGINTHROTTLE_H_

#include <stdint.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr unsigned int kFreeFailures = 5;
  static constexpr unsigned int kFailuresPerDoubling = 5;
  static constexpr unsigned int kMaxIntervalSeconds = 32;
  static constexpr unsigned int kForgetSeconds = 600;
  static constexpr size_t kMaxAddresses = 4096;

  LoginThrottle();
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;
  ~LoginThrottle();

  // When a login that nAddress sends at now may be checked: now, unless the
  // address is slowed; then its next free turn, which this call takes.
  Clock::time_point TakeTurn(uint32_t nAddress, Clock::time_point now);

  // Counts a failed login of nAddress. Returns the line to log when this
  // failure starts slowing the address down, else "".
  std::string Failed(uint32_t nAddress, Clock::time_point now);

  // A correct login of nAddress: forgets its failures. Returns the line to
  // log when the address was slowed, else "".
  std::string Succeeded(uint32_t nAddress);

  // Forgets the addresses without a failed login for kForgetSeconds; returns
  // a line to log for each one that was slowed.
  std::vector<std::string> Expire(Clock::time_point now);

 private:
  struct Record {
    unsigned int nFailures;
    Clock::time_point lastFailure;
    Clock::time_point nextTurn;  // meaningful once slowed
  };

  static Clock::duration Interval(unsigned int nFailures);
  static bool Slowed(const Record& record) { return record.nFailures >= kFreeFailures; }
  static std::string EndLine(uint32_t nAddress, const Record& record);

  std::mutex m_mutex;
  std::unordered_map<uint32_t, Record> m_records;
};

#endif  // EXAMPLE_MEDSERVER_LOGINTHROTTLE_H_
