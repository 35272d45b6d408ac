/*
 * Tracks the open connections by id and decides which new ones get in and which old ones are shut
 * down to make room or for being late. Admit only decides; Opened enters the connection and raises
 * its address's count, and Closed undoes both. In between, RequestArrived and Answered switch a
 * connection between owing a request and being served, which decides whether Admit and
 * CloseOverdue may touch it. One mutex guards the table, the counts per address and the number of
 * connections shut down but not yet reported closed.
 */
#include "example/medserver/ConnectionGuard.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

ConnectionGuard::ConnectionGuard(const Limits& limits) : m_limits(limits), m_nShutDown(0) {}

ConnectionGuard::~ConnectionGuard() = default;

// Yields "?" for a null pointer or another address family.
std::string ConnectionGuard::AddressText(const struct sockaddr* pAddr) {
  char szText[INET6_ADDRSTRLEN] = "?";
  if (pAddr && pAddr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(pAddr)->sin_addr, szText,
              sizeof szText);
  } else if (pAddr && pAddr->sa_family == AF_INET6) {
    const struct in6_addr* pIn6 = &reinterpret_cast<const struct sockaddr_in6*>(pAddr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(pIn6)) {
      inet_ntop(AF_INET, pIn6->s6_addr + 12, szText, sizeof szText);
    } else {
      inet_ntop(AF_INET6, pIn6, szText, sizeof szText);
    }
  }
  return szText;
}

// Parses and prints the address again, so that different spellings compare equal: " 2001:DB8:0::1"
// gives "2001:db8::1". Anything but a bare address, such as one with a port, gives "".
std::string ConnectionGuard::ReadAddress(const std::string& szText) {
  const size_t nStart = szText.find_first_not_of(" \t");
  if (nStart == std::string::npos) return "";
  const std::string szAddress = szText.substr(nStart, szText.find_last_not_of(" \t") + 1 - nStart);
  struct sockaddr_in6 addr6;
  struct sockaddr_in addr4;
  memset(&addr6, 0, sizeof addr6);
  memset(&addr4, 0, sizeof addr4);
  if (inet_pton(AF_INET, szAddress.c_str(), &addr4.sin_addr) == 1) {
    addr4.sin_family = AF_INET;
    return AddressText(reinterpret_cast<const struct sockaddr*>(&addr4));
  }
  if (inet_pton(AF_INET6, szAddress.c_str(), &addr6.sin6_addr) == 1) {
    addr6.sin6_family = AF_INET6;
    return AddressText(reinterpret_cast<const struct sockaddr*>(&addr6));
  }
  return "";
}

// Zeroes the lower 64 bits of an IPv6 address: 2001:db8:1:2:3::5 gives "2001:db8:1:2::/64". IPv4
// text and "?" come back unchanged.
std::string ConnectionGuard::LimitKey(const std::string& szAddress) {
  struct in6_addr addr;
  if (szAddress.find(':') == std::string::npos ||
      inet_pton(AF_INET6, szAddress.c_str(), &addr) != 1) {
    return szAddress;
  }
  memset(addr.s6_addr + 8, 0, 8);
  char szText[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &addr, szText, sizeof szText);
  return std::string(szText) + "/64";
}

unsigned long long ConnectionGuard::BytesReceived(int fd) {
  struct tcp_info info;
  socklen_t nLen = sizeof info;
  memset(&info, 0, sizeof info);
  // A kernel may fill in less of the structure than was asked for; the returned length shows
  // whether the field was written.
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &nLen) != 0 ||
      nLen < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received;
}

// Bytes still in the socket show in FIONREAD; those the daemon has already read show only as a
// total above the one noted at the last answer. Before any answer that mark is 0, so any byte ever
// received counts.
bool ConnectionGuard::HasNewBytes(const Connection& c) {
  int nWaiting = 0;
  if (c.fd >= 0 && ioctl(c.fd, FIONREAD, &nWaiting) == 0 && nWaiting > 0) return true;
  return BytesReceived(c.fd) > c.nBytesAnswered;
}

// The caller holds m_mutex and has checked bShutDown, else the connection would be counted twice.
// The descriptor stays open and the entry stays in the table until Closed.
void ConnectionGuard::ShutDown(Connection* pConnection) {
  shutdown(pConnection->fd, SHUT_RDWR);
  pConnection->bShutDown = true;
  ++m_nShutDown;
}

int ConnectionGuard::Admit(const std::string& szAddress, const char** pszWhy,
                           std::string* pszEvicted) {
  pszEvicted->clear();
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_perAddress.find(LimitKey(szAddress));
  size_t nHeld = it == m_perAddress.end() ? 0 : it->second;
  size_t nOpen = m_connections.size() - m_nShutDown;
  if (nHeld >= m_limits.nPerAddress) {
    *pszWhy = "too many connections from that address";
    return 0;
  }
  // With nTotal 100 and nReserve 20, any address gets in while fewer than 80 are open; from 80 to
  // 99 only one holding fewer than kReserveShare does.
  if (nOpen < m_limits.nTotal &&
      (nOpen + m_limits.nReserve < m_limits.nTotal || nHeld < kReserveShare)) {
    return 1;
  }
  // Under the lock the library cannot have closed a socket yet: it reports a
  // connection closed (Closed below) before it closes its socket.
  // The oldest idle kept-alive connection, else the oldest one that has not
  // sent a byte since it was opened; one on an unknown socket is not idle.
  Connection* pOldest = nullptr;
  for (auto& entry : m_connections) {
    Connection& c = entry.second;
    if (!c.bOwesRequest || c.bShutDown || c.bNextBegun || c.fd < 0) continue;
    // An answered connection beats an unanswered one whatever their ages; within the same kind the
    // earlier since wins. The socket is queried last, only for a connection that would replace the
    // choice.
    if (pOldest && (pOldest->bAnswered && !c.bAnswered)) continue;
    if (pOldest && pOldest->bAnswered == c.bAnswered && pOldest->since <= c.since) continue;
    if (!HasNewBytes(c)) pOldest = &c;
  }
  if (pOldest) {
    ShutDown(pOldest);
    *pszEvicted = pOldest->szAddress;
    return 1;
  }
  *pszWhy = nOpen >= m_limits.nTotal ? "the server is full"
                                     : "only the reserve for other addresses is left";
  return 0;
}

void ConnectionGuard::Opened(const void* pId, const std::string& szAddress, int fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An id already present keeps its entry and raises no count, so each count matches the entries
  // that Closed will take away.
  auto inserted = m_connections.emplace(
      pId, Connection{szAddress, fd, true, false, false, false, Clock::now(), 0});
  if (inserted.second) ++m_perAddress[LimitKey(szAddress)];
}

void ConnectionGuard::RequestArrived(const void* pId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(pId);
  // Exempts the connection from eviction and deadlines while its answer is prepared or held back.
  if (it != m_connections.end()) it->second.bOwesRequest = false;
}

void ConnectionGuard::Answered(const void* pId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(pId);
  if (it != m_connections.end()) {
    Connection& c = it->second;
    c.bOwesRequest = true;
    c.bAnswered = true;
    c.bNextBegun = false;
    c.since = Clock::now();
    c.nBytesAnswered = BytesReceived(c.fd);
  }
}

void ConnectionGuard::Closed(const void* pId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(pId);
  if (it == m_connections.end()) return;
  auto held = m_perAddress.find(LimitKey(it->second.szAddress));
  // Dropping a count at zero keeps the map from growing with every address ever seen.
  if (held != m_perAddress.end() && --held->second == 0) m_perAddress.erase(held);
  if (it->second.bShutDown) --m_nShutDown;
  m_connections.erase(it);
}

void ConnectionGuard::CloseOverdue(Clock::time_point now, std::vector<std::string>* pFresh,
                                   std::vector<std::string>* pKeptAlive) {
  const auto bound = std::chrono::seconds(m_limits.nRequestSeconds);
  const auto idle = std::chrono::seconds(m_limits.nIdleSeconds);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_connections) {
    Connection& c = entry.second;
    if (!c.bOwesRequest || c.bShutDown) continue;
    // The new deadline runs from this pass, not from the byte's arrival. On a connection not yet
    // answered, bytes never extend the time: it runs from Opened.
    if (c.bAnswered && !c.bNextBegun && HasNewBytes(c)) {
      // The next request has begun: from now on it owes its head.
      c.bNextBegun = true;
      c.since = now;
    }
    const bool bIdle = c.bAnswered && !c.bNextBegun;
    if (now - c.since < (bIdle ? idle : bound)) continue;
    // A byte may have come since the look above.
    if (bIdle && HasNewBytes(c)) {
      c.bNextBegun = true;
      c.since = now;
      continue;
    }
    ShutDown(&c);
    (c.bAnswered ? pKeptAlive : pFresh)->push_back(c.szAddress);
  }
}

size_t ConnectionGuard::OpenCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size() - m_nShutDown;
}
