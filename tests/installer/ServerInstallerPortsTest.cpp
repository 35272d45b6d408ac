// The port table and port selection, with real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/installer/TestInstaller.h"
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
  const int list[] = {20000, 0};
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(8079, inst.GenerateRandomPort(8079, 8081, list));  // 8080 is excluded
    EXPECT_EQ(20001, inst.GenerateRandomPort(20000, 20002, list));
  }
  // Everything behind the first 0 is not part of the list.
  const int cut[] = {0, 1092};
  for (int i = 0; i < 200; ++i) EXPECT_EQ(1092, inst.GenerateRandomPort(1090, 1093, cut));
  // Over a wide range every one of the excluded ports stays out.
  const int none[] = {0};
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

// Replaces the drawing alone: RandomPort must reach it through the object.
class FixedDrawInstaller : public TestInstaller {
 public:
  int GenerateRandomPort(int lo, int hi, const int* pInUse) override {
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
