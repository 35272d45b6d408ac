// The sample server's guards on their own, where the edge cases are easier
// to reach than through the running server: which nonces and counts are
// taken, how a Digest header is read, when an account's logins wait, and
// which connections are let in.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "example/medserver/ConnectionGuard.h"
#include "example/medserver/DigestHeader.h"
#include "example/medserver/DigestNonces.h"
#include "example/medserver/LoginCookie.h"
#include "example/medserver/LoginThrottle.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

TEST(DigestNoncesTest, EachCountIsTakenOncePerNonce) {
  DigestNonces nonces(300, 100);
  ASSERT_EQ(0, nonces.Init());
  const Clock::time_point t = Clock::now();
  const std::string n = nonces.Make("R", t);
  const std::string m = nonces.Make("R", t);
  EXPECT_NE(n, m);  // one per challenge, also within the same instant
  struct {
    const std::string* nonce;
    uint64_t count;
    int taken;
  } const cases[] = {
      {&n, 1, 1},   {&n, 1, 0},  {&n, 2, 1}, {&n, 1, 0},  // the count below the highest stays used
      {&n, 3, 1},   {&n, 2, 0},  {&m, 1, 1},              // the other nonce has counts of its own
      {&n, 10, 1},  {&n, 5, 1},                           // out of order, not used before
      {&n, 5, 0},   {&n, 74, 1},  // a jump of 64: 10 is now the oldest in the window
      {&n, 10, 0},  {&n, 9, 0},   // more than 64 below the highest
      {&n, 200, 1}, {&n, 74, 0}, {&n, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.taken, nonces.Take(*c.nonce, "R", c.count, t))
        << (c.nonce == &n ? "n " : "m ") << c.count;
  }
  EXPECT_EQ(2u, nonces.InUse());
}

// Only a nonce this server made for the realm, while it is fresh.
TEST(DigestNoncesTest, OnlyItsOwnFreshNoncesAreTaken) {
  DigestNonces nonces(300, 100);
  DigestNonces other(300, 100);
  ASSERT_EQ(0, nonces.Init());
  ASSERT_EQ(0, other.Init());
  const Clock::time_point t = Clock::now();
  std::string altered = nonces.Make("R", t);
  altered[20] = altered[20] == '0' ? '1' : '0';
  struct {
    const char* name;
    std::string nonce;
    const char* realm;
    Clock::time_point when;
    int taken;
  } const cases[] = {
      {"fresh", nonces.Make("R", t), "R", t + seconds(299), 1},
      {"expired", nonces.Make("R", t), "R", t + seconds(301), 0},
      {"made for another realm", nonces.Make("R", t), "S", t, 0},
      {"made by another run", other.Make("R", t), "R", t, 0},
      {"altered", altered, "R", t, 0},
      {"too short", nonces.Make("R", t).substr(2), "R", t, 0},
      {"not hex", std::string(80, 'x'), "R", t, 0},
      {"from the future", nonces.Make("R", t + seconds(5)), "R", t, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.taken, nonces.Take(c.nonce, c.realm, 1, c.when)) << c.name;
  }
  EXPECT_EQ(16u, nonces.Opaque().size());
  EXPECT_NE(nonces.Opaque(), other.Opaque());
}

// A login overheard on the wire (its nonce and count) is refused for as long
// as the nonce lives, however many other logins come between: while its
// record is kept, by the record; once the bound of nonces in use pushed it
// out, the nonce itself is refused.
TEST(DigestNoncesTest, AReplayStaysRefusedHoweverManyLoginsComeBetween) {
  struct {
    size_t in_use;       // the bound
    int between;         // other nonces used in between
    int victim_goes_on;  // whether the victim's next count is still taken
  } const cases[] = {{100000, 70000, 1}, {1000, 70000, 0}, {1000, 999, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_use) + " in use, " + std::to_string(c.between) + " between");
    DigestNonces nonces(300, c.in_use);
    ASSERT_EQ(0, nonces.Init());
    const Clock::time_point t = Clock::now();
    const std::string victim = nonces.Make("R", t);
    ASSERT_EQ(1, nonces.Take(victim, "R", 1, t));
    ASSERT_EQ(1, nonces.Take(victim, "R", 2, t));
    for (int i = 0; i < c.between; ++i) {
      ASSERT_EQ(1, nonces.Take(nonces.Make("R", t), "R", 1, t + seconds(1))) << i;
    }
    EXPECT_LE(nonces.InUse(), c.in_use);
    EXPECT_EQ(0, nonces.Take(victim, "R", 1, t + seconds(2)));
    EXPECT_EQ(0, nonces.Take(victim, "R", 2, t + seconds(2)));
    EXPECT_EQ(c.victim_goes_on, nonces.Take(victim, "R", 3, t + seconds(2)));
  }
  // A nonce first used when every nonce in use is younger gives way itself.
  DigestNonces nonces(300, 2);
  ASSERT_EQ(0, nonces.Init());
  const Clock::time_point t = Clock::now();
  const std::string old = nonces.Make("R", t);
  const std::string a = nonces.Make("R", t);
  const std::string b = nonces.Make("R", t);
  EXPECT_EQ(1, nonces.Take(a, "R", 1, t));
  EXPECT_EQ(1, nonces.Take(b, "R", 1, t));
  EXPECT_EQ(0, nonces.Take(old, "R", 1, t));
  EXPECT_EQ(1, nonces.Take(a, "R", 2, t));
  EXPECT_EQ(1, nonces.Take(b, "R", 2, t));
}

TEST(DigestHeaderTest, ParametersAreReadByTheirFirstOccurrence) {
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
      {"Digest Nc=00000001, nC=00000000", 1, 1},  // one name in two cases
      {"Digest cnc=00000001", 1, 0},
      {"Digest nc=\"00000001\"", 1, 1},
      {"Digest nc=0000000g", 1, 0},
      {"Digest nc=00000001 ", 1, 1},  // blanks around a list element
      {"Digest nc = 00000001", 1, 1},
      {"Digest\tnc=00000001", 1, 1},
      {"Digest ,nc=00000001,,\t,", 1, 1},
      {"Digest nc=0", 1, 0},
      {"Digest nc=00000000", 1, 0},
      {"Digest", 1, 0},
      {"digest nc=00000001", 1, 1},
      {"DIGEST nc=00000001", 1, 1},
      {"Basic YWRtaW46eA==", 0, 0},
      {"Digestive nc=00000001", 0, 0},
      {"Bearer abc, Digest nc=00000001", 0, 0},
      // Malformed: nothing is found in them.
      {"Digest nc=00000001 x", -1, 0},
      {"Digest nc=00000001 realm=R", -1, 0},
      {"Digest nc", -1, 0},
      {"Digest nc=", -1, 0},
      {"Digest =00000001", -1, 0},
      {"Digest nc=00000001, realm=\"R", -1, 0},
      {"Digest nc=00000001, realm=\"R\\\"", -1, 0},
      {"Digest nc=\"000000\"01", -1, 0},
      {"Digest=nc", -1, 0},
  };
  for (const auto& c : cases) {
    DigestHeader header;
    EXPECT_EQ(c.digest, header.Read(c.header)) << c.header;
    EXPECT_EQ(c.valid_nc, header.NonceCountIsValid()) << c.header;
  }
  DigestHeader none;
  EXPECT_EQ(0, none.Read(nullptr));
}

TEST(DigestHeaderTest, QuotedValuesTakeBackslashedCharacters) {
  struct {
    const char* header;
    const char* name;
    const char* value;  // null: not found
  } const cases[] = {
      {"Digest username=\"a\\\"b\", realm=\"R\"", "username", "a\"b"},
      {"Digest username=\"a\\\"b\", realm=\"R\"", "realm", "R"},
      {"Digest username=\"a\\\\\", realm=\"R\"", "realm", "R"},
      {"Digest uri=\"/monitor?x=1\", qop=auth", "uri", "/monitor?x=1"},
      {"Digest uri=\"/m, n\", qop=auth", "qop", "auth"},
      {"Digest USERNAME = \"a b\" ,\tqop=auth", "username", "a b"},
      {"Digest username=\"\", qop=auth", "username", ""},
      {"Digest realm=R", "username", nullptr},
      {"Digest realm=R", "REALM", "R"},
  };
  for (const auto& c : cases) {
    DigestHeader header;
    ASSERT_EQ(1, header.Read(c.header)) << c.header;
    std::string value;
    EXPECT_EQ(c.value ? 1 : 0, header.Find(c.name, &value)) << c.header;
    if (c.value) {
      EXPECT_EQ(c.value, value) << c.header;
    }
  }
}

TEST(DigestHeaderTest, OnlyMd5IsTheAlgorithm) {
  struct {
    const char* header;
    int md5;
  } const cases[] = {
      {"Digest username=\"a\"", 1},    {"Digest algorithm=MD5", 1},
      {"Digest algorithm=\"md5\"", 1}, {"Digest ALGORITHM=Md5", 1},
      {"Digest algorithm=SHA-256", 0}, {"Digest algorithm=MD5-sess", 0},
      {"Digest algorithm=\"\"", 0},    {"Digest algorithm=SHA-256, algorithm=MD5", 0},
  };
  for (const auto& c : cases) {
    DigestHeader header;
    ASSERT_EQ(1, header.Read(c.header)) << c.header;
    EXPECT_EQ(c.md5, header.AlgorithmIsMd5()) << c.header;
  }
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

// Wrong logins of an account are answered in the account's turns, from
// whatever address; a fresh address's login is checked at once, a guessing
// address's waits; a right login ends its own account's slow-down only.
TEST(LoginThrottleTest, WrongLoginsOfAnAccountWaitForItsTurns) {
  LoginThrottle throttle;
  const std::string admin = "admin@A";
  const std::string monitor = "monitor@M";
  const Clock::time_point t = Clock::now();
  std::string note, guessing;
  auto failed = [&](const std::string& account, const std::string& address, Clock::time_point now) {
    return throttle.Failed(account, address, now, false, &note, &guessing);
  };
  // Five free failures, each from an address of its own.
  for (unsigned int i = 1; i <= LoginThrottle::kFreeFailures; ++i) {
    EXPECT_EQ(t, failed(admin, "192.0.2." + std::to_string(i), t)) << i;
    EXPECT_EQ("", guessing);
  }
  EXPECT_EQ(
      "slowing logins as admin@A after 5 failed ones: wrong ones answered one per second, "
      "longer with each failure",
      note);
  // From now on one refusal per second, whatever address the guess came from.
  EXPECT_EQ(t + seconds(1), failed(admin, "192.0.2.100", t));
  EXPECT_EQ("", note);
  EXPECT_EQ(t + seconds(2), failed(admin, "192.0.2.101", t));
  // Another account is not slowed, and its right login changes nothing here.
  EXPECT_EQ(t, failed(monitor, "192.0.2.100", t));
  EXPECT_EQ("", throttle.Succeeded(monitor, "192.0.2.100", t));
  EXPECT_EQ(t + seconds(3), failed(admin, "192.0.2.102", t));
  // A fresh address's login is checked at once, and so is one of an
  // address with fewer than kGuessingFailures failures.
  EXPECT_EQ(t, throttle.TakeTurn(admin, "192.0.2.200", t));
  EXPECT_EQ(t, throttle.TakeTurn(admin, "192.0.2.100", t));
  for (int i = 0; i < 3; ++i) failed(admin, "192.0.2.100", t + seconds(10));
  EXPECT_EQ("", guessing);
  failed(admin, "192.0.2.100", t + seconds(10));
  EXPECT_EQ("slowing logins from 192.0.2.100 as admin@A after 5 failed ones", guessing);
  // A guessing address waits for the account's turn before being checked.
  Clock::time_point turn = throttle.TakeTurn(admin, "192.0.2.100", t + seconds(10));
  EXPECT_GT(turn, t + seconds(10));
  // Its login, having waited, is answered at once even when wrong.
  EXPECT_EQ(turn, throttle.Failed(admin, "192.0.2.100", turn, true, &note, &guessing));
  // No refusal waits longer than kMaxHoldSeconds, however many are queued.
  Clock::time_point last = t;
  for (int i = 0; i < 200; ++i) last = failed(admin, "198.51.100." + std::to_string(i % 250), t);
  EXPECT_EQ(t + seconds(LoginThrottle::kMaxHoldSeconds), last);
  // A guessing address whose turn would be further away is refused
  // unchecked; once it is near enough it is given.
  EXPECT_EQ(Clock::time_point::max(), throttle.TakeTurn(admin, "192.0.2.100", t + seconds(31)));
  EXPECT_EQ(t + seconds(64), throttle.TakeTurn(admin, "192.0.2.100", t + seconds(40)));

  // A client known from an earlier login, counted apart from its address,
  // is checked at once; its right login ends no slow-down: the turns of the
  // others stay where they were.
  const std::string known = "192.0.2.100 (logged in before)";
  EXPECT_EQ(t + seconds(41), throttle.TakeTurn(admin, known, t + seconds(41)));
  EXPECT_EQ("", throttle.Succeeded(admin, known, t + seconds(41), false));
  EXPECT_EQ(Clock::time_point::max(), throttle.TakeTurn(admin, "192.0.2.100", t + seconds(41)));
  EXPECT_EQ(t + seconds(41 + 32), failed(admin, "192.0.2.250", t + seconds(41)));

  // A right login of the account ends its slow-down; the guessing addresses
  // stay guessing.
  Clock::time_point later = t + seconds(100);
  EXPECT_EQ("logins as admin@A no longer slowed (214 failed)",
            throttle.Succeeded(admin, "192.0.2.1", later));
  EXPECT_EQ(later, failed(admin, "192.0.2.1", later));
  EXPECT_EQ(later, throttle.TakeTurn(admin, "192.0.2.100", later));
  EXPECT_EQ(later + seconds(1), throttle.TakeTurn(admin, "192.0.2.100", later));
  EXPECT_EQ("", throttle.Succeeded(admin, "192.0.2.1", later));
}

TEST(LoginThrottleTest, TheIntervalGrowsWithFailuresAndFailuresAreForgotten) {
  LoginThrottle throttle;
  const std::string admin = "admin@A";
  const Clock::time_point t = Clock::now();
  std::string note, guessing;
  // The interval doubles every 5 failures, up to 32 s.
  struct {
    unsigned int failures;  // in all
    int interval;           // seconds
  } const steps[] = {{5, 1}, {10, 2}, {15, 4}, {20, 8}, {25, 16}, {30, 32}, {60, 32}};
  unsigned int failures = 0;
  Clock::time_point now = t;
  Clock::time_point last = t;
  for (const auto& step : steps) {
    for (; failures < step.failures; ++failures) {
      throttle.Failed(admin, "192.0.2.1", now, true, &note, &guessing);
      last = now;
    }
    now += seconds(100);  // past the turns taken so far
    EXPECT_EQ(now, throttle.TakeTurn(admin, "192.0.2.1", now)) << step.failures;
    EXPECT_EQ(now + seconds(step.interval), throttle.TakeTurn(admin, "192.0.2.1", now))
        << step.failures;
  }
  // Forgotten after kForgetSeconds without a failure.
  EXPECT_TRUE(throttle.Expire(last + seconds(LoginThrottle::kForgetSeconds - 1)).empty());
  std::vector<std::string> ended = throttle.Expire(last + seconds(LoginThrottle::kForgetSeconds));
  ASSERT_EQ(1u, ended.size());
  EXPECT_EQ("logins as admin@A no longer slowed (60 failed)", ended[0]);
  now = last + seconds(LoginThrottle::kForgetSeconds);
  EXPECT_EQ(now, throttle.TakeTurn(admin, "192.0.2.1", now));
  EXPECT_EQ(now, throttle.Failed(admin, "192.0.2.1", now, false, &note, &guessing));
}

// A login cookie is good for its own account and stored digest only, until
// it expires, and only from the server (the key) that made it.
TEST(LoginCookieTest, OnlyItsOwnUnchangedValuesAreTaken) {
  LoginCookie cookies;
  ASSERT_EQ(0, cookies.Init());
  const uint8_t ha1[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t other_ha1[16];
  memcpy(other_ha1, ha1, sizeof ha1);
  other_ha1[15] ^= 1;
  const time_t now = 1800000000;
  const std::string value = cookies.Make("admin@R", ha1, now);
  ASSERT_EQ(std::string::npos, value.find_first_not_of("0123456789abcdef.")) << value;
  LoginCookie other_server;
  ASSERT_EQ(0, other_server.Init());
  std::string flipped = value;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const std::string later_expiry =
      std::to_string(now + LoginCookie::kLifetimeSeconds + 1) + value.substr(value.find('.'));
  struct {
    const char* name;
    std::string value;
    std::string account;
    const uint8_t* digest;
    time_t at;
    int taken;
  } const cases[] = {
      {"its own", value, "admin@R", ha1, now, 1},
      {"just before it expires", value, "admin@R", ha1, now + LoginCookie::kLifetimeSeconds - 1, 1},
      {"expired", value, "admin@R", ha1, now + LoginCookie::kLifetimeSeconds, 0},
      {"another account", value, "monitor@R", ha1, now, 0},
      {"a prefix of the account", value, "admin@", ha1, now, 0},
      {"the password changed", value, "admin@R", other_ha1, now, 0},
      {"a changed MAC", flipped, "admin@R", ha1, now, 0},
      {"a later expiry", later_expiry, "admin@R", ha1, now, 0},
      {"the MAC cut short", value.substr(0, value.size() - 2), "admin@R", ha1, now, 0},
      {"a leading zero", "0" + value, "admin@R", ha1, now, 0},
      {"no MAC", value.substr(0, value.find('.') + 1), "admin@R", ha1, now, 0},
      {"empty", "", "admin@R", ha1, now, 0},
      {"no expiry", value.substr(value.find('.')), "admin@R", ha1, now, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.taken, cookies.Check(c.value, c.account, c.digest, c.at)) << c.name;
  }
  EXPECT_EQ(0, other_server.Check(value, "admin@R", ha1, now));
  EXPECT_NE(value, cookies.Make("monitor@R", ha1, now));
}

TEST(ConnectionGuardTest, LimitsPerAddressInAllAndTheReserve) {
  ConnectionGuard guard({10, 4, 3, 10, 30});
  const std::string a = "192.0.2.1";
  const std::string b = "192.0.2.2";
  const std::string c = "192.0.2.3";
  int ids[16];
  int next = 0;
  const char* why = "";
  std::string evicted;
  auto open = [&](const std::string& address) {
    if (!guard.Admit(address, &why, &evicted)) return false;
    EXPECT_EQ("", evicted);  // none of them is idle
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
  EXPECT_TRUE(open("192.0.2.4"));
  EXPECT_EQ(10u, guard.OpenCount());
  EXPECT_FALSE(open("192.0.2.5"));
  EXPECT_STREQ("the server is full", why);
  guard.Closed(&ids[0]);
  guard.Closed(&ids[0]);  // once only
  EXPECT_EQ(9u, guard.OpenCount());
  EXPECT_TRUE(open("192.0.2.5"));
}

TEST(ConnectionGuardTest, OnlyConnectionsOwingARequestTooLongAreShutDown) {
  ConnectionGuard guard({10, 4, 3, 10, 30});
  int owing[2];
  int answered[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, owing));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, answered));
  const std::string a = "192.0.2.1";
  guard.Opened(&owing[0], a, owing[0]);
  guard.Opened(&answered[0], "2001:db8::1", answered[0]);
  guard.RequestArrived(&answered[0]);
  std::vector<std::string> fresh, kept_alive;
  guard.CloseOverdue(Clock::now() + seconds(9), &fresh, &kept_alive);
  EXPECT_TRUE(fresh.empty());
  guard.CloseOverdue(Clock::now() + seconds(11), &fresh, &kept_alive);
  ASSERT_EQ(1u, fresh.size());
  EXPECT_EQ(a, fresh[0]);
  fresh.clear();
  guard.CloseOverdue(Clock::now() + seconds(20), &fresh, &kept_alive);  // each once
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(1u, guard.OpenCount());  // the one shut down no longer counts
  char byte;
  EXPECT_EQ(0, read(owing[1], &byte, 1));  // shut down: end of file
  EXPECT_EQ(1, write(answered[1], "x", 1));
  EXPECT_EQ(1, read(answered[0], &byte, 1));  // still open
  // Once answered, it is idle until its next request begins, and closed
  // after the idle time, the end of a kept-alive connection.
  guard.Answered(&answered[0]);
  guard.CloseOverdue(Clock::now() + seconds(11), &fresh, &kept_alive);
  EXPECT_TRUE(kept_alive.empty());
  guard.CloseOverdue(Clock::now() + seconds(31), &fresh, &kept_alive);
  EXPECT_TRUE(fresh.empty());
  ASSERT_EQ(1u, kept_alive.size());
  EXPECT_EQ("2001:db8::1", kept_alive[0]);
  for (int fd : {owing[0], owing[1], answered[0], answered[1]}) close(fd);
}

// A request that reached the socket of a kept-alive connection when its idle
// time ends keeps it open; from then on the request owes its head.
TEST(ConnectionGuardTest, ARequestInTheSocketIsNoIdleness) {
  ConnectionGuard guard({10, 4, 3, 10, 30});
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  guard.Opened(&pair[0], "192.0.2.1", pair[0]);
  guard.RequestArrived(&pair[0]);
  guard.Answered(&pair[0]);
  ASSERT_EQ(3, write(pair[1], "GET", 3));  // unread, as while the server is held
  std::vector<std::string> fresh, kept_alive;
  guard.CloseOverdue(Clock::now() + seconds(31), &fresh, &kept_alive);
  EXPECT_TRUE(kept_alive.empty());
  char buf[3];
  ASSERT_EQ(3, read(pair[0], buf, 3));  // the server reads it, the head is not complete
  guard.CloseOverdue(Clock::now() + seconds(35), &fresh, &kept_alive);
  EXPECT_TRUE(kept_alive.empty());
  guard.CloseOverdue(Clock::now() + seconds(42), &fresh, &kept_alive);
  ASSERT_EQ(1u, kept_alive.size());
  EXPECT_TRUE(fresh.empty());
  close(pair[0]);
  close(pair[1]);
}

// At the limit, a new client takes the place of the oldest idle kept-alive
// connection; connections with a request received or arriving, and fresh
// ones, are never closed for it; the per-address limit stays.
TEST(ConnectionGuardTest, TheOldestIdleConnectionMakesRoom) {
  ConnectionGuard guard({4, 4, 1, 10, 30});
  int pairs[4][2];
  const char* addresses[4] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[i]));
    guard.Opened(&pairs[i][0], addresses[i], pairs[i][0]);
  }
  // 0 and 1 idle after an answer (0 the older), 2 answering a request, 3
  // fresh (opened first, and sent nothing yet).
  for (int i : {0, 1, 2}) guard.RequestArrived(&pairs[i][0]);
  guard.Answered(&pairs[0][0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  guard.Answered(&pairs[1][0]);
  const char* why = "";
  std::string evicted;
  int fresh_ids[3];
  ASSERT_EQ(1, guard.Admit("192.0.2.9", &why, &evicted));
  EXPECT_EQ("192.0.2.1", evicted);
  guard.Opened(&fresh_ids[0], "192.0.2.9", -1);
  char byte;
  EXPECT_EQ(0, read(pairs[0][1], &byte, 1));  // shut down
  guard.Closed(&pairs[0][0]);
  // 1 has a next request in its socket now: it is no longer idle. No
  // kept-alive connection is: the one that sent nothing since it was opened
  // makes room.
  ASSERT_EQ(1, write(pairs[1][1], "G", 1));
  ASSERT_EQ(1, guard.Admit("192.0.2.10", &why, &evicted));
  EXPECT_EQ("192.0.2.4", evicted);
  guard.Opened(&fresh_ids[1], "192.0.2.10", -1);
  EXPECT_EQ(0, read(pairs[3][1], &byte, 1));
  guard.Closed(&pairs[3][0]);
  // Now every one is busy: the next is refused.
  EXPECT_EQ(0, guard.Admit("192.0.2.11", &why, &evicted));
  EXPECT_STREQ("the server is full", why);
  EXPECT_EQ("", evicted);
  // Once 1 is answered and idle again, it makes room.
  ASSERT_EQ(1, read(pairs[1][0], &byte, 1));
  guard.RequestArrived(&pairs[1][0]);
  guard.Answered(&pairs[1][0]);
  ASSERT_EQ(1, guard.Admit("192.0.2.11", &why, &evicted));
  EXPECT_EQ("192.0.2.2", evicted);
  guard.Opened(&fresh_ids[2], "192.0.2.11", -1);
  EXPECT_EQ(4u, guard.OpenCount());
  for (auto& pair : pairs) {
    close(pair[0]);
    close(pair[1]);
  }
}

// IPv6 clients count by their /64 for the per-address limit.
TEST(ConnectionGuardTest, IPv6AddressesCountByTheir64) {
  struct {
    const char* address;
    const char* key;
  } const cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"?", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, ConnectionGuard::LimitKey(c.address)) << c.address;

  ConnectionGuard guard({100, 3, 0, 10, 30});
  int ids[4];
  const char* why = "";
  std::string evicted;
  const char* same64[3] = {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, guard.Admit(same64[i], &why, &evicted)) << same64[i];
    guard.Opened(&ids[i], same64[i], -1);
  }
  EXPECT_EQ(0, guard.Admit("2001:db8:1:2::4", &why, &evicted));
  EXPECT_STREQ("too many connections from that address", why);
  EXPECT_EQ(1, guard.Admit("2001:db8:1:3::1", &why, &evicted));
  guard.Closed(&ids[0]);
  EXPECT_EQ(1, guard.Admit("2001:db8:1:2::4", &why, &evicted));
}

TEST(ConnectionGuardTest, AddressesInTheirTextForms) {
  struct {
    int family;
    const char* address;
    const char* text;
  } const cases[] = {
      {AF_INET, "192.0.2.1", "192.0.2.1"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "2001:db8:0:0::7", "2001:db8::7"},
      {AF_INET6, "::ffff:192.0.2.9", "192.0.2.9"},  // an IPv4 client of a "::" server
  };
  for (const auto& c : cases) {
    struct sockaddr_storage storage;
    memset(&storage, 0, sizeof storage);
    storage.ss_family = static_cast<sa_family_t>(c.family);
    void* where = c.family == AF_INET
                      ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr);
    ASSERT_EQ(1, inet_pton(c.family, c.address, where)) << c.address;
    EXPECT_EQ(c.text, ConnectionGuard::AddressText(reinterpret_cast<sockaddr*>(&storage)));
  }
  EXPECT_EQ("?", ConnectionGuard::AddressText(nullptr));
}

}  // namespace
