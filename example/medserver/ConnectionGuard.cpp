/*
 * Keeps one record for each open connection and a count for each address, both changed together
 * under one mutex, so the counts add up to the number of records. Admit only reads them; a place
 * is taken by Opened and given back by Closed. In between, RequestArrived and Answered switch the
 * debt of a request off and on, and CloseOverdue acts on the debts that have run too long.
 */
#include "example/medserver/ConnectionGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

ConnectionGuard::ConnectionGuard(const Limits& limits) : m_limits(limits) {}

ConnectionGuard::~ConnectionGuard() = default;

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

int ConnectionGuard::Admit(const std::string& szAddress, const char** pszWhy) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_perAddress.find(szAddress);
  size_t nHeld = it == m_perAddress.end() ? 0 : it->second;
  size_t nOpen = m_connections.size();
  if (nHeld >= m_limits.nPerAddress) {
    *pszWhy = "too many connections from that address";
    return 0;
  }
  if (nOpen >= m_limits.nTotal) {
    *pszWhy = "the server is full";
    return 0;
  }
  // With nTotal 100 and nReserve 20, from 80 open on an address holding 2 is refused, one holding
  // 0 or 1 still gets in. Adding the reserve, not subtracting it, keeps the unsigned sizes from
  // wrapping below zero.
  if (nOpen + m_limits.nReserve >= m_limits.nTotal && nHeld >= kReserveShare) {
    *pszWhy = "only the reserve for other addresses is left";
    return 0;
  }
  return 1;
}

void ConnectionGuard::Opened(const void* pId, const std::string& szAddress, int fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto inserted =
      m_connections.emplace(pId, Connection{szAddress, fd, true, false, false, Clock::now()});
  // A pId already recorded is left as it is and not counted twice.
  if (inserted.second) ++m_perAddress[szAddress];
}

void ConnectionGuard::RequestArrived(const void* pId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(pId);
  if (it != m_connections.end()) it->second.bOwesRequest = false;
}

void ConnectionGuard::Answered(const void* pId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(pId);
  if (it != m_connections.end()) {
    it->second.bOwesRequest = true;
    it->second.bAnswered = true;
    it->second.since = Clock::now();
  }
}

void ConnectionGuard::Closed(const void* pId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(pId);
  if (it == m_connections.end()) return;
  auto held = m_perAddress.find(it->second.szAddress);
  // Dropping a count at zero keeps the map from growing with every address ever seen.
  if (held != m_perAddress.end() && --held->second == 0) m_perAddress.erase(held);
  m_connections.erase(it);
}

void ConnectionGuard::CloseOverdue(Clock::time_point now, std::vector<std::string>* pFresh,
                                   std::vector<std::string>* pKeptAlive) {
  const auto bound = std::chrono::seconds(m_limits.nRequestSeconds);
  // Under the lock the library cannot have closed the socket yet: it reports
  // a connection closed (Closed above) before it closes its socket.
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_connections) {
    Connection& c = entry.second;
    if (c.bOwesRequest && !c.bShutDown && now - c.since >= bound) {
      shutdown(c.fd, SHUT_RDWR);
      // The record stays, and counts against the limits, until Closed; the flag keeps later passes
      // from reporting it again.
      c.bShutDown = true;
      (c.bAnswered ? pKeptAlive : pFresh)->push_back(c.szAddress);
    }
  }
}

size_t ConnectionGuard::OpenCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}
