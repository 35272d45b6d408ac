#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sys/SystemRandom.h"
#include "installer/ServerInstaller.h"

namespace {

// Ports that the drawing never hands out: well-known ports of the server's
// own services and of programs often found beside it.
const int kExcludedPorts[] = {554,  1090, 1091, 1337, 3030, 4040, 5050,
                              6060, 7070, 7802, 7878, 8080, 31337};

bool IsExcluded(int nPort) {
  for (int nExcluded : kExcludedPorts) {
    if (nPort == nExcluded) return true;
  }
  return false;
}

// A non-negative number, as random() gives, from the system's generator: so
// that no two runs draw alike, whether the program seeded random() or not
// (unseeded, every run of every installer would draw the same ports). Only
// where the generator cannot be read does random() stand in.
long DrawNumber() {
  uint32_t r = 0;
  if (SystemRandom::Fill(&r, sizeof r) != 0) return random();
  return static_cast<long>(r & 0x7fffffffu);
}

}  // namespace

void ServerInstaller::SetInstPort(int nIndex, int nPort) {
  m_pPorts[nIndex].nPort = nPort;
  m_pPorts[nIndex].bSet = 1;
}

int ServerInstaller::CheckDupePort(int nPort, int nSkipIndex, const char*& szHolder) {
  for (int i = 0; i < m_nPorts; ++i) {
    if (i == nSkipIndex) continue;
    if (m_pPorts[i].bSet != 0 && m_pPorts[i].nPort == nPort) {
      szHolder = m_pPorts[i].szName;
      return 1;
    }
  }
  return 0;
}

int ServerInstaller::PortInUse(int nPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort & 0xffff));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);

  // Address reuse lets the bind pass a port that only closed connections
  // still hold (TIME_WAIT, for a minute after a server stopped), which a
  // server that sets address reuse itself may bind at once; Linux lets it
  // pass only where those connections had address reuse too, as such a
  // server's have. A listener on this address or on all addresses still
  // refuses the bind.
  int nOn = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);

  int bInUse = 0;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EADDRINUSE) {
      bInUse = 1;
    } else {
      // Binding may be refused for other reasons (a privileged port); a
      // program that answers on the port still shows it is taken.
      bInUse = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
    }
  }
  close(fd);
  return bInUse;
}

int ServerInstaller::ValidPort(const char* sz, int& nPort) {
  for (const char* p = sz; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  // Decimal like atoi, but held at INT_MAX instead of overflowing.
  long long n = 0;
  for (const char* p = sz; *p != '\0'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > INT_MAX) {
      n = INT_MAX;
      break;
    }
  }
  nPort = static_cast<int>(n);
  return nPort >= 1 && nPort <= 65535 ? 1 : 0;
}

int ServerInstaller::RandomPort(int lo, int hi) {
  int* pInUse = new int[m_nPorts + 1];
  int n = 0;
  for (int i = 0; i < m_nPorts; ++i) {
    // Declared services not yet drawn hold 0, which would end the list.
    if (!m_services.empty() && m_pPorts[i].nPort == 0) continue;
    pInUse[n++] = m_pPorts[i].nPort;
  }
  pInUse[n] = 0;
  int nPort = GenerateRandomPort(lo, hi, pInUse);
  delete[] pInUse;
  return nPort;
}

int ServerInstaller::GenerateRandomPort(int lo, int hi, int* pInUse) {
  for (;;) {
    int nCandidate = lo + static_cast<int>(DrawNumber() % (hi - lo));
    if (IsExcluded(nCandidate)) continue;
    bool bTaken = false;
    for (const int* p = pInUse; p != nullptr && *p != 0; ++p) {
      if (*p == nCandidate) {
        bTaken = true;
        break;
      }
    }
    if (!bTaken) return nCandidate;
  }
}
