// ConnectionGuard: the connections the sample server holds, by client
// address, and whether each still owes its next request.
//
// Admit decides on a new connection: at most Limits::nPerAddress from one
// address and Limits::nTotal in all, and the last Limits::nReserve places
// only for an address that holds fewer than kReserveShare, so that clients
// of one or a few addresses cannot keep everybody else out. Where only the
// total or the reserve stands in the way, the oldest idle kept-alive
// connection (answered, and not a byte of a next request received), else the
// oldest connection that has not sent a byte since it was opened, is closed
// to make room: a new client is refused only when every connection is busy
// with a request (one that came or is coming in, or its answer). A
// connection owes a complete request head within Limits::nRequestSeconds of
// being opened or of the first byte of its next request, however it trickles
// in; a kept-alive one with no byte of a next request is idle and is closed
// after Limits::nIdleSeconds. A request whose bytes reached the socket is
// never taken for idleness. CloseOverdue shuts down the sockets of those
// that are due. Addresses are the text forms that AddressText gives; the
// per-address limits count an IPv6 client by its /64 (LimitKey). Thread-safe.
#ifndef EXAMPLE_MEDSERVER_CONNECTIONGUARD_H_
#define EXAMPLE_MEDSERVER_CONNECTIONGUARD_H_

#include <stdint.h>
#include <sys/socket.h>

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
    unsigned int nIdleSeconds;  // of a kept-alive connection between requests
  };
  // Connections an address may hold and still get one of the reserve.
  static constexpr size_t kReserveShare = 2;

  explicit ConnectionGuard(const Limits& limits);
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  const Limits& limits() const { return m_limits; }

  // The text form of a client's IPv4 or IPv6 address ("192.0.2.7",
  // "2001:db8::7"; an IPv4 address mapped into IPv6 in its IPv4 form), "?"
  // for a null or other address.
  static std::string AddressText(const struct sockaddr* pAddr);

  // The AddressText form of szText, an IPv4 or IPv6 address as text
  // (blanks around it allowed); "" when it is none.
  static std::string ReadAddress(const std::string& szText);

  // What the per-address limits count szAddress (an AddressText form) as:
  // an IPv4 address itself, an IPv6 address by the /64 that holds it
  // ("2001:db8:1:2::/64").
  static std::string LimitKey(const std::string& szAddress);

  // 1 when a new connection from szAddress may be taken, else 0 with the
  // reason in *pszWhy (static text, e.g. "too many connections from it").
  // When it is taken in place of an idle connection, that one's socket is
  // shut down and its address is put in *pszEvicted (else "" there).
  int Admit(const std::string& szAddress, const char** pszWhy, std::string* pszEvicted);

  // The connection pId (the library's handle) from szAddress on socket fd
  // was opened. REQUIRES: it was admitted just before.
  void Opened(const void* pId, const std::string& szAddress, int fd);
  // Its request head is complete: it owes nothing until it is answered.
  void RequestArrived(const void* pId);
  // Its request was answered: its next one is owed from now on.
  void Answered(const void* pId);
  // It is closed; its socket must still be open when this is called.
  void Closed(const void* pId);

  // Shuts down (shutdown(2), which makes the library close them) the
  // sockets of connections whose request is overdue or that were idle too
  // long, each once, and returns their addresses: in *pFresh those of
  // connections that never got an answer, in *pKeptAlive those that had one
  // and stayed open for the next request (as HTTP/1.1 clients keep them).
  void CloseOverdue(Clock::time_point now, std::vector<std::string>* pFresh,
                    std::vector<std::string>* pKeptAlive);

  // Connections open and not shut down.
  size_t OpenCount() const;

 private:
  struct Connection {
    std::string szAddress;
    int fd;
    bool bOwesRequest;
    bool bAnswered;  // at least once
    bool bShutDown;
    bool bNextBegun;                    // a byte of the next request came
    Clock::time_point since;            // opened, last answered, or next begun
    unsigned long long nBytesAnswered;  // received when last answered
  };

  // Whether bytes came on c since its last answer: waiting in the socket, or
  // counted by TCP as received (also those the library already read).
  static bool HasNewBytes(const Connection& c);
  // Bytes TCP received on fd so far (0 where it cannot say).
  static unsigned long long BytesReceived(int fd);
  // Shuts c down, once. REQUIRES: m_mutex held.
  void ShutDown(Connection* pConnection);

  const Limits m_limits;
  mutable std::mutex m_mutex;
  std::unordered_map<const void*, Connection> m_connections;
  std::unordered_map<std::string, size_t> m_perAddress;  // by LimitKey
  size_t m_nShutDown;                                    // connections shut down and not yet closed
};

#endif  // EXAMPLE_MEDSERVER_CONNECTIONGUARD_H_
