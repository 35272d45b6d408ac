#include "example/medserver/ConnectionGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

ConnectionGuard::ConnectionGuard(const Limits& limits) : m_limits(limits) {}

ConnectionGuard::~ConnectionGuard() = default;

std::string ConnectionGuard::AddressText(uint32_t nAddress) {
  char szText[INET_ADDRSTRLEN] = "?";
  struct in_addr addr;
  addr.s_addr = nAddress;
  inet_ntop(AF_INET, &addr, szText, sizeof szText);
  return szText;
}

int ConnectionGuard::Admit(uint32_t nAddress, const char** pszWhy) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_perAddress.find(nAddress);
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
  if (nOpen + m_limits.nReserve >= m_limits.nTotal && nHeld >= kReserveShare) {
    *pszWhy = "only the reserve for other addresses is left";
    return 0;
  }
  return 1;
}

void ConnectionGuard::Opened(const void* pId, uint32_t nAddress, int fd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto inserted = m_connections.emplace(pId, Connection{nAddress, fd, true, false, Clock::now()});
  if (inserted.second) ++m_perAddress[nAddress];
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
    it->second.since = Clock::now();
  }
}

void ConnectionGuard::Closed(const void* pId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_connections.find(pId);
  if (it == m_connections.end()) return;
  auto held = m_perAddress.find(it->second.nAddress);
  if (held != m_perAddress.end() && --held->second == 0) m_perAddress.erase(held);
  m_connections.erase(it);
}

std::vector<uint32_t> ConnectionGuard::CloseOverdue(Clock::time_point now) {
  std::vector<uint32_t> closed;
  const auto bound = std::chrono::seconds(m_limits.nRequestSeconds);
  // Under the lock the library cannot have closed the socket yet: it reports
  // a connection closed (Closed above) before it closes its socket.
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_connections) {
    Connection& c = entry.second;
    if (c.bOwesRequest && !c.bShutDown && now - c.since >= bound) {
      shutdown(c.fd, SHUT_RDWR);
      c.bShutDown = true;
      closed.push_back(c.nAddress);
    }
  }
  return closed;
}

size_t ConnectionGuard::OpenCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}
