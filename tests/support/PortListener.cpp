#include "tests/support/PortListener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

namespace orvex_test {

PortListener::PortListener(in_addr_t addr) : PortListener(addr, 0) {}

PortListener::PortListener(int port) : PortListener(htonl(INADDR_LOOPBACK), port) {}

PortListener::PortListener(in_addr_t addr, int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot hold a port";
    return;
  }
  port_ = ntohs(a.sin_port);
}

PortListener::~PortListener() {
  if (fd_ >= 0) close(fd_);
}

bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

namespace {

// Test processes of every build tree on this machine claim their ports here,
// so that two of them never hand out the same one: a port is claimed by an
// flock on its file, held until the claiming process ends. The directory is
// sticky and open to all, as /tmp is.
const char kClaimDir[] = "/tmp/orvex-test-ports";

// Claims port for the rest of this process's life. Returns false when some
// other process (or this one) holds it already.
bool ClaimPort(int port) {
  if (mkdir(kClaimDir, 01777) == 0) chmod(kClaimDir, 01777);
  char path[64];
  snprintf(path, sizeof path, "%s/%d", kClaimDir, port);
  const int fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim ends with the process
}

}  // namespace

std::vector<int> FreePorts(int n) {
  int lo = 32768, hi = 60999;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
    fclose(f);
  }
  std::vector<int> ports;
  const int first = 12000, block = 32;
  if (lo - first >= 4 * block) {
    static int next = first + (static_cast<int>(getpid()) % ((lo - first) / block)) * block;
    for (int tries = 0; tries < lo - first && static_cast<int>(ports.size()) < n; ++tries) {
      int port = next;
      next = next + 1 >= lo ? first : next + 1;
      if (ClaimPort(port) && PortFree(port)) ports.push_back(port);
    }
  }
  // Without room below the ephemeral range: whatever the kernel hands out.
  std::vector<int> fds;
  while (static_cast<int>(ports.size()) < n) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot find a free port";
      if (fd >= 0) close(fd);
      break;
    }
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

int FreePort() {
  std::vector<int> ports = FreePorts(1);
  return ports.empty() ? 0 : ports[0];
}

}  // namespace orvex_test
