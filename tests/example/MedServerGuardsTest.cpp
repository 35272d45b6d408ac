// The sample server's guards on their own, where the edge cases are easier
// to reach than through the running server: which nonce counts count as
// repeats, how a Digest header is read, when an address is slowed, and which
// connections are let in.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "example/medserver/ConnectionGuard.h"
#include "example/medserver/DigestHeader.h"
#include "example/medserver/LoginThrottle.h"
#include "example/medserver/ReplayGuard.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

TEST(ReplayGuardTest, EachCountIsTakenOncePerNonceAndCnonce) {
  ReplayGuard guard(300);
  const Clock::time_point t = Clock::now();
  struct {
    const char* nonce;
    const char* cnonce;
    uint64_t count;
    int taken;
  } const cases[] = {
      {"n", "a", 1, 1},   {"n", "a", 1, 0},  {"n", "a", 2, 1},
      {"n", "a", 1, 0},  // the count below the highest stays used
      {"n", "a", 3, 1},   {"n", "a", 2, 0},  {"n", "b", 1, 1},  // another client on the same nonce
      {"m", "a", 1, 1},                       // the same client nonce on another nonce
      {"n", "a", 10, 1},  {"n", "a", 5, 1},   // out of order, not used before
      {"n", "a", 5, 0},   {"n", "a", 74, 1},  // a jump of 64: 10 is now the oldest in the window
      {"n", "a", 10, 0},  {"n", "a", 9, 0},   // more than 64 below the highest
      {"n", "a", 200, 1}, {"n", "a", 74, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.taken, guard.Take(c.nonce, c.cnonce, c.count, t))
        << c.nonce << " " << c.cnonce << " " << c.count;
  }
  // Past a nonce's lifetime its record is dropped (the library refuses the
  // nonce itself by then).
  EXPECT_EQ(1, guard.Take("n", "a", 1, t + seconds(301)));
}

TEST(DigestHeaderTest, ParametersAreReadAsTheLibraryReadsThem) {
  struct {
    const char* header;
    int digest;    // Read's result
    int valid_nc;  // NonceCountIsValid
  } const cases[] = {
      {"Digest username=\"a\", nc=00000001", 1, 1},
      {"Digest nc=00000001, nc=00000000", 1, 1},  // the first one counts
      {"Digest nc=00000000, nc=00000001", 1, 0},
      {"Digest username=\"x, nc=00000001\", nc=00000000", 1, 0},  // a quoted comma
      {"Digest NC=0000000a", 1, 1},
      {"Digest cnc=00000001", 1, 0},
      {"Digest nc=\"00000001\"", 1, 1},
      {"Digest nc=0000000g", 1, 0},
      {"Digest nc=00000001 ", 1, 0},  // an unquoted value runs to the ','
      {"Digest nc=0", 1, 0},
      {"Digest nc=00000000", 1, 0},
      {"Basic YWRtaW46eA==", 0, 0},
      {"digest nc=00000001", 0, 0},
  };
  for (const auto& c : cases) {
    DigestHeader header;
    EXPECT_EQ(c.digest, header.Read(c.header)) << c.header;
    EXPECT_EQ(c.valid_nc, header.NonceCountIsValid()) << c.header;
  }
  DigestHeader none;
  EXPECT_EQ(0, none.Read(nullptr));
}

// The worked example of RFC 2617, section 3.5.
TEST(DigestHeaderTest, ResponseIsTheMd5AuthResponse) {
  const uint8_t ha1[16] = {0x93, 0x9e, 0x75, 0x78, 0xed, 0x9e, 0x3c, 0x51,
                           0x8a, 0x45, 0x2a, 0xce, 0xe7, 0x63, 0xbc, 0xe9};
  const std::string params =
      "username=\"Mufasa\", realm=\"testrealm@host.com\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
      "nc=00000001, cnonce=\"";
  struct {
    const char* cnonce;
    const char* method;
    int matches;
  } const cases[] = {
      {"0a4f113b", "GET", 1},
      {"0a4f113c", "GET", 0},
      {"0a4f113b", "HEAD", 0},
  };
  for (const auto& c : cases) {
    DigestHeader header;
    ASSERT_EQ(1, header.Read(("Digest " + params + c.cnonce +
                              "\", response=\"6629fae49393a05397450978507c4ef1\"")
                                 .c_str()));
    EXPECT_EQ(c.matches, header.ResponseMatches(ha1, c.method)) << c.cnonce << " " << c.method;
  }
}

TEST(LoginThrottleTest, FailuresSlowOnlyTheirAddress) {
  LoginThrottle throttle;
  const uint32_t a = inet_addr("192.0.2.1");
  const uint32_t b = inet_addr("192.0.2.2");
  const Clock::time_point t = Clock::now();
  for (unsigned int i = 1; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ("", throttle.Failed(a, t)) << i;
    EXPECT_EQ(t, throttle.TakeTurn(a, t)) << i;
  }
  EXPECT_EQ(
      "slowing logins from 192.0.2.1 after 5 failed ones: one answer per second, longer with "
      "each failure",
      throttle.Failed(a, t));
  // One turn per second, whether the logins come one by one or at once.
  EXPECT_EQ(t + seconds(1), throttle.TakeTurn(a, t));
  EXPECT_EQ(t + seconds(2), throttle.TakeTurn(a, t));
  EXPECT_EQ(t, throttle.TakeTurn(b, t));
  EXPECT_EQ(t + seconds(10), throttle.TakeTurn(a, t + seconds(10)));

  // The interval doubles every 5 failures, up to 32 s.
  struct {
    unsigned int failures;  // in all
    int interval;           // seconds
  } const steps[] = {{10, 2}, {15, 4}, {20, 8}, {25, 16}, {30, 32}, {60, 32}};
  unsigned int failures = LoginThrottle::kFreeFailures;
  Clock::time_point now = t;
  for (const auto& step : steps) {
    for (; failures < step.failures; ++failures) EXPECT_EQ("", throttle.Failed(a, now));
    now += seconds(100);  // past the turns taken so far
    EXPECT_EQ(now, throttle.TakeTurn(a, now)) << step.failures;
    EXPECT_EQ(now + seconds(step.interval), throttle.TakeTurn(a, now)) << step.failures;
  }
  EXPECT_EQ("logins from 192.0.2.1 no longer slowed (" + std::to_string(failures) + " failed)",
            throttle.Succeeded(a));
  EXPECT_EQ(now, throttle.TakeTurn(a, now));
  EXPECT_EQ("", throttle.Succeeded(a));

  // Forgotten after kForgetSeconds without a failure.
  for (unsigned int i = 0; i < LoginThrottle::kFreeFailures; ++i) throttle.Failed(b, t);
  EXPECT_TRUE(throttle.Expire(t + seconds(LoginThrottle::kForgetSeconds - 1)).empty());
  std::vector<std::string> ended = throttle.Expire(t + seconds(LoginThrottle::kForgetSeconds));
  ASSERT_EQ(1u, ended.size());
  EXPECT_EQ("logins from 192.0.2.2 no longer slowed (5 failed)", ended[0]);
  EXPECT_EQ(t, throttle.TakeTurn(b, t));
}

TEST(ConnectionGuardTest, LimitsPerAddressInAllAndTheReserve) {
  ConnectionGuard guard({10, 4, 3, 10});
  const uint32_t a = inet_addr("192.0.2.1");
  const uint32_t b = inet_addr("192.0.2.2");
  const uint32_t c = inet_addr("192.0.2.3");
  int ids[16];
  int next = 0;
  const char* why = "";
  auto open = [&](uint32_t address) {
    if (!guard.Admit(address, &why)) return false;
    guard.Opened(&ids[next++], address, -1);
    return true;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(open(a)) << i;
  EXPECT_FALSE(open(a));
  EXPECT_STREQ("too many connections from that address", why);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(open(b)) << i;
  // 7 of 10 open: the last 3 only for addresses holding fewer than 2.
  EXPECT_FALSE(open(b));
  EXPECT_STREQ("only the reserve for other addresses is left", why);
  EXPECT_TRUE(open(c));
  EXPECT_TRUE(open(c));
  EXPECT_FALSE(open(c));
  EXPECT_TRUE(open(inet_addr("192.0.2.4")));
  EXPECT_EQ(10u, guard.OpenCount());
  EXPECT_FALSE(open(inet_addr("192.0.2.5")));
  EXPECT_STREQ("the server is full", why);
  guard.Closed(&ids[0]);
  guard.Closed(&ids[0]);  // once only
  EXPECT_EQ(9u, guard.OpenCount());
  EXPECT_TRUE(open(inet_addr("192.0.2.5")));
}

TEST(ConnectionGuardTest, OnlyConnectionsOwingARequestTooLongAreShutDown) {
  ConnectionGuard guard({10, 4, 3, 10});
  int owing[2];
  int answered[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, owing));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, answered));
  const uint32_t a = inet_addr("192.0.2.1");
  guard.Opened(&owing[0], a, owing[0]);
  guard.Opened(&answered[0], a, answered[0]);
  guard.RequestArrived(&answered[0]);
  EXPECT_TRUE(guard.CloseOverdue(Clock::now() + seconds(9)).empty());
  std::vector<uint32_t> closed = guard.CloseOverdue(Clock::now() + seconds(11));
  ASSERT_EQ(1u, closed.size());
  EXPECT_EQ(a, closed[0]);
  EXPECT_TRUE(guard.CloseOverdue(Clock::now() + seconds(20)).empty());  // each once
  char byte;
  EXPECT_EQ(0, read(owing[1], &byte, 1));  // shut down: end of file
  EXPECT_EQ(1, write(answered[1], "x", 1));
  EXPECT_EQ(1, read(answered[0], &byte, 1));  // still open
  // Once answered, its next request is owed from then on.
  guard.Answered(&answered[0]);
  EXPECT_TRUE(guard.CloseOverdue(Clock::now() + seconds(9)).empty());
  EXPECT_EQ(1u, guard.CloseOverdue(Clock::now() + seconds(11)).size());
  for (int fd : {owing[0], owing[1], answered[0], answered[1]}) close(fd);
  EXPECT_EQ("192.0.2.1", ConnectionGuard::AddressText(a));
}

}  // namespace
