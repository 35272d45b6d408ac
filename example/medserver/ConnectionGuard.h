// ConnectionGuard: the connections the sample server holds, by client
// address, and whether each still owes its next request.
//
// Admit decides on a new connection: at most Limits::nPerAddress from one
// address and Limits::nTotal in all, and the last Limits::nReserve places
// only for an address that holds fewer than kReserveShare, so that clients
// of one or a few addresses cannot keep everybody else out. A connection owes
// a complete request head within Limits::nRequestSeconds of being opened or
// of its previous answer, however it trickles in; CloseOverdue shuts down
// the sockets of those that do not. Addresses are IPv4 addresses in network
// byte order. Thread-safe.
#ifndef EXAMPLE_MEDSERVER_CONNECTIONGUARD_H_
#define EXAMPLE_MEDSERVER_CONNECTIONGUARD_H_

#include <stdint.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t nTotal;
    size_t nPerAddress;
    size_t nReserve;
    unsigned int nRequestSeconds;
  };
  // Connections an address may hold and still get one of the reserve.
  static constexpr size_t kReserveShare = 2;

  explicit ConnectionGuard(const Limits& limits);
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  const Limits& limits() const { return m_limits; }

  // An address in its dotted text form, for the log.
  static std::string AddressText(uint32_t nAddress);

  // 1 when a new connection from nAddress may be taken, else 0 with the
  // reason in *pszWhy (static text, e.g. "too many connections from it").
  int Admit(uint32_t nAddress, const char** pszWhy) const;

  // The connection pId (the library's handle) from nAddress on socket fd
  // was opened. REQUIRES: it was admitted just before.
  void Opened(const void* pId, uint32_t nAddress, int fd);
  // Its request head is complete: it owes nothing until it is answered.
  void RequestArrived(const void* pId);
  // Its request was answered: its next one is owed from now on.
  void Answered(const void* pId);
  // It is closed; its socket must still be open when this is called.
  void Closed(const void* pId);

  // Shuts down (shutdown(2), which makes the library close them) the
  // sockets of connections whose request is overdue, each once, and
  // returns their addresses.
  std::vector<uint32_t> CloseOverdue(Clock::time_point now);

  size_t OpenCount() const;

 private:
  struct Connection {
    uint32_t nAddress;
    int fd;
    bool bOwesRequest;
    bool bShutDown;
    Clock::time_point since;  // opened or last answered
  };

  const Limits m_limits;
  mutable std::mutex m_mutex;
  std::unordered_map<const void*, Connection> m_connections;
  std::unordered_map<uint32_t, size_t> m_perAddress;
};

#endif  // EXAMPLE_MEDSERVER_CONNECTIONGUARD_H_
