// LoginThrottle: holds back the password guessing of each account (a page's
// user in its realm), from however many addresses and connections it comes,
// so that guessing a password online takes years, while the account's own
// user gets in at once.
//
// The first kFreeFailures failed logins of an account are answered at once.
// From then on the account is slowed: the refusals of its wrong logins are
// sent one per interval, in turns, whatever addresses and connections they
// come on; the interval starts at 1 s and doubles with every
// kFailuresPerDoubling further failures, up to kMaxIntervalSeconds, and no
// refusal waits longer than kMaxHoldSeconds. A right login is answered at
// once, unless its address is guessing: one with kGuessingFailures failed
// logins of the account. Every login of a guessing address waits for the
// account's next turn before it is checked, so that such an address cannot
// tell a right password by its quick answer either; one whose turn would be
// more than kMaxHoldSeconds away is refused unchecked. A right login ends the
// slow-down of its own account (and the guessing of its own address there),
// of no other; kForgetSeconds without a failure end both too. At most
// kMaxAddresses guessing addresses are remembered per account (the one whose
// last failure is oldest is forgotten first). Thread-safe.
#ifndef EXAMPLE_MEDSERVER_LOGINTHROTTLE_H_
#define EXAMPLE_MEDSERVER_LOGINTHROTTLE_H_

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr unsigned int kFreeFailures = 5;
  static constexpr unsigned int kGuessingFailures = 5;
  static constexpr unsigned int kFailuresPerDoubling = 5;
  static constexpr unsigned int kMaxIntervalSeconds = 32;
  static constexpr unsigned int kMaxHoldSeconds = 32;
  static constexpr unsigned int kForgetSeconds = 600;
  static constexpr size_t kMaxAddresses = 4096;

  LoginThrottle();
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;
  ~LoginThrottle();

  // When a login to szAccount that szAddress sends at now may be checked:
  // now, unless the address is guessing on that account; then the account's
  // next turn, which this call takes, or Clock::time_point::max() when that
  // turn is more than kMaxHoldSeconds away (the login is to be refused
  // without a check; no turn is taken).
  Clock::time_point TakeTurn(const std::string& szAccount, const std::string& szAddress,
                             Clock::time_point now);

  // Counts a failed login to szAccount from szAddress and returns when its
  // refusal may be sent: now, when the account is not slowed or the login
  // already waited for its turn (bTurnTaken), else the account's next turn,
  // which this call takes. Sets *pszNote to the line to log when this failure
  // starts slowing the account, *pszGuessing to the line to log when it makes
  // the address a guessing one; else to "".
  Clock::time_point Failed(const std::string& szAccount, const std::string& szAddress,
                           Clock::time_point now, bool bTurnTaken, std::string* pszNote,
                           std::string* pszGuessing);

  // A right login to szAccount from szAddress: forgets the address's failures
  // on it and, when bEndsSlowDown, the account's too. Returns the line to log
  // when this ends the account's slow-down, else "". A client known from an
  // earlier login ends no slow-down (!bEndsSlowDown): its login tells nothing
  // new, and others' guessing gains no free failures from it.
  std::string Succeeded(const std::string& szAccount, const std::string& szAddress,
                        Clock::time_point now, bool bEndsSlowDown = true);

  // Forgets failures older than kForgetSeconds; returns a line to log for
  // each account whose slow-down this ends.
  std::vector<std::string> Expire(Clock::time_point now);

 private:
  struct Guesser {
    unsigned int nFailures;
    Clock::time_point lastFailure;
  };
  struct Account {
    unsigned int nFailures = 0;  // since its last right login, or forgotten
    Clock::time_point lastFailure;
    Clock::time_point nextTurn;
    std::unordered_map<std::string, Guesser> guessers;  // addresses with failures
  };

  static Clock::duration Interval(unsigned int nFailures);
  // Takes the account's next turn at or after now, at most kMaxHoldSeconds
  // away.
  static Clock::time_point Turn(Account* pAccount, Clock::time_point now);
  static std::string EndLine(const std::string& szAccount, const Account& account);

  std::mutex m_mutex;
  std::map<std::string, Account> m_accounts;
};

#endif  // EXAMPLE_MEDSERVER_LOGINTHROTTLE_H_
