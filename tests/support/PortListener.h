// Ports for tests that run real servers on 127.0.0.1: a listener that holds
// a port, and ports that are free for a program the test is about to start.
#ifndef TESTS_SUPPORT_PORTLISTENER_H_
#define TESTS_SUPPORT_PORTLISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

namespace orvex_test {

// A listening TCP socket on addr at a port the system picks, held for as
// long as the object lives (no address reuse).
class PortListener {
 public:
  explicit PortListener(in_addr_t addr = htonl(INADDR_LOOPBACK));
  // The same on the given port of 127.0.0.1 (a failure to bind it fails the
  // test).
  explicit PortListener(int port);
  PortListener(const PortListener&) = delete;
  PortListener& operator=(const PortListener&) = delete;
  ~PortListener();

  int port() const { return port_; }

 private:
  PortListener(in_addr_t addr, int port);

  int fd_ = -1;
  int port_ = 0;
};

// Whether nothing on this machine holds port on 127.0.0.1, not even a closed
// connection in TIME_WAIT (bound without address reuse).
bool PortFree(int port);

// n distinct ports that were free a moment ago. They come from below the
// kernel's ephemeral range, so that no client connection of a test running
// beside this one takes one as its local port before the program under test
// binds it; each test process starts at a block of its own, and claims each
// port it hands out for as long as it runs (a lock under
// /tmp/orvex-test-ports), so that no other test process, of any build tree,
// is given the same port while the program under test has yet to bind it.
std::vector<int> FreePorts(int n);

// FreePorts(1)[0].
int FreePort();

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_PORTLISTENER_H_
