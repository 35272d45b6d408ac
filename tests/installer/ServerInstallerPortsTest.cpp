// The port table and port selection, with real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/installer/TestInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PortListener.h"

namespace orvex_test {
namespace {

using Listener = PortListener;

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override { inst_.Init(); }
  TestInstaller inst_;
};

TEST_F(PortsTest, PortInUseSeesListenersOnLoopbackAndOnAllAddresses) {
  Listener loopback(htonl(INADDR_LOOPBACK));
  Listener any(htonl(INADDR_ANY));
  EXPECT_EQ(1, inst_.PortInUse(loopback.port()));
  EXPECT_EQ(1, inst_.PortInUse(any.port()));
}

TEST_F(PortsTest, PortInUseReportsAFreePortAsFreeAndLeavesItFree) {
  int port = FreePort();
  EXPECT_EQ(0, inst_.PortInUse(port));
  // The probe must not keep the port: a second probe and a real bind work.
  EXPECT_EQ(0, inst_.PortInUse(port));
  Listener again(htonl(INADDR_LOOPBACK));
  EXPECT_EQ(1, inst_.PortInUse(again.port()));
}

// A listening socket on 127.0.0.1 with address reuse, as a server sets it up
// so that it can start again at once after a stop.
int ReuseListen(int nPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int nOn = 1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(nPort));
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A server that ran and stopped: it accepted one connection, closed it
// first (so its end goes into TIME_WAIT) and closed its listener. Returns the
// port, which only the TIME_WAIT connection still holds, or 0.
int StoppedServerPort() {
  int fdListen = ReuseListen(0);
  if (fdListen < 0) return 0;
  int nPort = LocalPort(fdListen);
  int fdClient = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(nPort));
  int fdServed = -1;
  if (fdClient >= 0 && connect(fdClient, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    fdServed = accept(fdListen, nullptr, nullptr);
  }
  close(fdListen);
  if (fdServed < 0) {
    if (fdClient >= 0) close(fdClient);
    return 0;
  }
  close(fdServed);
  // The client sees the end of the stream and closes its end too, which
  // moves the server's end from FIN_WAIT2 into TIME_WAIT.
  char c;
  ssize_t n = read(fdClient, &c, 1);
  close(fdClient);
  return n == 0 ? nPort : 0;
}

// The server's end of the connection is in TIME_WAIT (state 06 of
// /proc/net/tcp) on nPort.
bool InTimeWait(int nPort) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  char want[16];
  snprintf(want, sizeof want, ":%04X ", nPort);
  bool bFound = false;
  while (!bFound && fgets(line, sizeof line, f) != nullptr) {
    unsigned int nLocalAddr = 0, nLocalPort = 0, nRemAddr = 0, nRemPort = 0, nState = 0;
    if (sscanf(line, " %*d: %8X:%4X %8X:%4X %2X", &nLocalAddr, &nLocalPort, &nRemAddr, &nRemPort,
               &nState) == 5) {
      bFound = static_cast<int>(nLocalPort) == nPort && nState == 0x06;
    }
  }
  fclose(f);
  return bFound;
}

TEST_F(PortsTest, PortHeldOnlyByTimeWaitIsFree) {
  int nPort = StoppedServerPort();
  ASSERT_NE(0, nPort);
  for (int i = 0; i < 100 && !InTimeWait(nPort); ++i) usleep(10000);
  ASSERT_TRUE(InTimeWait(nPort));
  // A bind without address reuse is still refused: the port is really held.
  ASSERT_FALSE(PortFree(nPort));

  EXPECT_EQ(0, inst_.PortInUse(nPort));
  // And the server can indeed start on it again, where it is seen once more.
  int fdAgain = ReuseListen(nPort);
  ASSERT_GE(fdAgain, 0) << strerror(errno);
  EXPECT_EQ(1, inst_.PortInUse(nPort));
  close(fdAgain);
}

TEST_F(PortsTest, PortInUseSeesAListenerThatUsesAddressReuse) {
  int fd = ReuseListen(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, inst_.PortInUse(LocalPort(fd)));
  close(fd);
}

// Where the probe may not bind, a program answering on the port shows it is
// taken. Run as an ordinary user in a child; needs root to get there.
TEST(PortInUsePrivilegedTest, ListenerOnAPrivilegedPortIsSeenByAnOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen on a privileged port";
  int fd = -1;
  int nPort = 0;
  for (int p = 1000; p > 900 && fd < 0; --p) {
    fd = ReuseListen(p);
    if (fd >= 0) nPort = p;
  }
  ASSERT_GE(fd, 0) << "no free privileged port";
  int nFree = 0;
  for (int p = nPort - 1; p > 900 && nFree == 0; --p) {
    if (PortFree(p)) nFree = p;
  }
  ChildResult r = RunInChild([nPort, nFree]() {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      printf("SKIP cannot become an ordinary user: %s", strerror(errno));
      return;
    }
    TestInstaller inst;
    printf("%d %d", inst.PortInUse(nPort), nFree == 0 ? 0 : inst.PortInUse(nFree));
  });
  close(fd);
  if (r.out.compare(0, 5, "SKIP ") == 0) GTEST_SKIP() << r.out;
  EXPECT_EQ("1 0", r.out) << r.err;
}

TEST_F(PortsTest, PortInUseUsesOnlyTheLowSixteenBits) {
  Listener loopback(htonl(INADDR_LOOPBACK));
  EXPECT_EQ(1, inst_.PortInUse(loopback.port() + 65536));
}

TEST(ValidPortTest, Table) {
  static const struct {
    const char* text;
    int result;
    int stored;  // -7: the out-argument must stay untouched
  } cases[] = {
      {"8080", 1, 8080},   {"08080", 1, 8080},  {"1", 1, 1},
      {"65535", 1, 65535}, {"65536", 0, 65536}, {"0", 0, 0},
      {"", 0, 0},          {"000", 0, 0},       {"80a", 0, -7},
      {"-1", 0, -7},       {"+80", 0, -7},      {" 80", 0, -7},
      {"80 ", 0, -7},      {"8\t0", 0, -7},     {"99999999999999999999", 0, 2147483647},
  };
  for (const auto& c : cases) {
    int port = -7;
    EXPECT_EQ(c.result, ServerInstaller::ValidPort(c.text, port)) << '"' << c.text << '"';
    EXPECT_EQ(c.stored, port) << '"' << c.text << '"';
  }
}

TEST_F(PortsTest, SetInstPortAssignsNumberAndFlag) {
  inst_.SetInstPort(5, 4711);
  EXPECT_EQ(4711, inst_.m_pPorts[5].nPort);
  EXPECT_EQ(1, inst_.m_pPorts[5].bSet);
  EXPECT_EQ(0, inst_.m_pPorts[4].bSet);
}

TEST_F(PortsTest, CheckDupePortCountsOnlyAssignedEntriesOtherThanTheSkippedOne) {
  inst_.SetInstPort(ServerInstaller::kRtspPort, 554);
  const char* holder = "untouched";
  EXPECT_EQ(0, inst_.CheckDupePort(554, ServerInstaller::kRtspPort, holder));
  EXPECT_STREQ("untouched", holder);
  EXPECT_EQ(1, inst_.CheckDupePort(554, 2, holder));
  EXPECT_STREQ("RTSP", holder);
  // An index outside the table skips nothing.
  holder = nullptr;
  EXPECT_EQ(1, inst_.CheckDupePort(554, 99, holder));
  EXPECT_STREQ("RTSP", holder);
  // A number held but never assigned does not count.
  inst_.m_pPorts[2].nPort = 8000;
  EXPECT_EQ(0, inst_.CheckDupePort(8000, 0, holder));
}

TEST_F(PortsTest, CheckDupePortFirstHolderInTableOrderWins) {
  inst_.SetInstPort(4, 7000);
  inst_.SetInstPort(1, 7000);
  const char* holder = nullptr;
  EXPECT_EQ(1, inst_.CheckDupePort(7000, 0, holder));
  EXPECT_STREQ("RTSP", holder);
  // Entry 4 has no name: it is handed out as null.
  EXPECT_EQ(1, inst_.CheckDupePort(7000, 1, holder));
  EXPECT_EQ(nullptr, holder);
}

TEST_F(PortsTest, CheckDupePortAfterSetDefaultsSeesOnlyMonitor) {
  inst_.SetDefaults();
  const char* holder = nullptr;
  EXPECT_EQ(0, inst_.CheckDupePort(554, 2, holder));
  EXPECT_EQ(0, inst_.CheckDupePort(80, 3, holder));
  EXPECT_EQ(1, inst_.CheckDupePort(9090, 2, holder));
  EXPECT_STREQ("Monitor", holder);
}

const std::set<int> kExcluded = {554,  1090, 1091, 1337, 3030, 4040, 5050,
                                 6060, 7070, 7802, 7878, 8080, 31337};

TEST(GenerateRandomPortTest, StaysInRangeAndAvoidsExcludedAndListedPorts) {
  TestInstaller inst;
  int list[] = {20000, 0};
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(8079, inst.GenerateRandomPort(8079, 8081, list));  // 8080 is excluded
    EXPECT_EQ(20001, inst.GenerateRandomPort(20000, 20002, list));
  }
  // Everything behind the first 0 is not part of the list.
  int cut[] = {0, 1092};
  for (int i = 0; i < 200; ++i) EXPECT_EQ(1092, inst.GenerateRandomPort(1090, 1093, cut));
  // Over a wide range every one of the excluded ports stays out.
  int none[] = {0};
  std::set<int> seen;
  for (int i = 0; i < 20000; ++i) {
    int p = inst.GenerateRandomPort(500, 600, none);
    ASSERT_GE(p, 500);
    ASSERT_LT(p, 600);
    seen.insert(p);
  }
  EXPECT_EQ(0u, seen.count(554));
  EXPECT_EQ(99u, seen.size());  // every other port of the range comes up
}

TEST_F(PortsTest, RandomPortAvoidsEveryNumberOfTheTableAssignedOrNot) {
  // 20000..20004: entries hold all but 20003, assigned or not.
  inst_.m_pPorts[0].nPort = 20000;
  inst_.SetInstPort(1, 20001);
  inst_.m_pPorts[2].nPort = 20002;
  inst_.m_pPorts[3].nPort = 20004;
  inst_.m_pPorts[4].nPort = 1;
  inst_.m_pPorts[5].nPort = 2;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(20003, inst_.RandomPort(20000, 20005));
}

TEST_F(PortsTest, RandomPortListEndsAtAnEntryStillZero) {
  inst_.m_pPorts[0].nPort = 30000;
  inst_.m_pPorts[1].nPort = 0;  // ends the list
  inst_.m_pPorts[2].nPort = 30001;
  std::set<int> seen;
  for (int i = 0; i < 400; ++i) seen.insert(inst_.RandomPort(30000, 30002));
  EXPECT_EQ(std::set<int>({30001}), seen);
}

TEST_F(PortsTest, RandomPortDefaultRange) {
  for (int i = 0; i < 5000; ++i) {
    int p = inst_.RandomPort(10000, 30000);
    ASSERT_GE(p, 10000);
    ASSERT_LE(p, 29999);
    ASSERT_EQ(0u, kExcluded.count(p)) << p;
  }
}

// Two runs of an installer that never seeds anything draw other ports: the
// Admin port of SetDefaults and the ports drawn after it. The runs are
// forked from one process, which hands both the same state of random().
TEST(RandomPortRunsTest, TwoUnseededRunsDrawDifferentPorts) {
  std::string draws[2];
  for (std::string& out : draws) {
    ChildResult r = RunInChild([]() {
      TestInstaller inst;
      inst.Init();
      inst.SetDefaults();
      printf("%d", inst.m_pPorts[ServerInstaller::kAdminPort].nPort);
      for (int i = 0; i < 7; ++i) printf(" %d", inst.RandomPort(10000, 30000));
    });
    ASSERT_EQ(0, r.status);
    out = r.out;
  }
  EXPECT_NE(draws[0], draws[1]);
}

// Replaces the drawing alone, with the framework's signature: RandomPort
// must reach it through the object.
class FixedDrawInstaller : public TestInstaller {
 public:
  int GenerateRandomPort(int lo, int hi, int* pInUse) override {
    lo_ = lo;
    hi_ = hi;
    list_.clear();
    for (const int* p = pInUse; *p != 0; ++p) list_.push_back(*p);
    list_.push_back(0);
    return 12345;
  }
  int lo_ = 0, hi_ = 0;
  std::vector<int> list_;
};

TEST(RandomPortDispatchTest, RandomPortCallsTheOverriddenDrawingWithTheTable) {
  FixedDrawInstaller inst;
  inst.Init();
  inst.m_pPorts[0].nPort = 9090;
  inst.m_pPorts[1].nPort = 554;
  inst.m_pPorts[2].nPort = 80;
  EXPECT_EQ(12345, inst.RandomPort(100, 200));
  EXPECT_EQ(100, inst.lo_);
  EXPECT_EQ(200, inst.hi_);
  EXPECT_EQ(std::vector<int>({9090, 554, 80, 0}), inst.list_);
  // SetDefaults draws the Admin port through the same path.
  inst.SetDefaults();
  EXPECT_EQ(12345, inst.m_pPorts[3].nPort);
  EXPECT_EQ(10000, inst.lo_);
  EXPECT_EQ(30000, inst.hi_);
}

}  // namespace
}  // namespace orvex_test
