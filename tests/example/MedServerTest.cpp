// The sample server as an administrator meets it: a real install tree in a
// temporary directory, the real medserver program on a free loopback port,
// and curl as the HTTP Digest client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/DigestClient.h"
#include "tests/support/PortListener.h"
#include "tests/support/PtySession.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChallengeParam;
using orvex_test::ChildResult;
using orvex_test::DigestClient;
using orvex_test::HeaderValue;
using orvex_test::HttpReply;
using orvex_test::PtySession;
using orvex_test::ReadFile;
using orvex_test::RunOptions;
using orvex_test::RunProgram;
using orvex_test::RunShell;
using orvex_test::TempDir;

const char kAdminRealm[] = "Larkspur.AdminRealm";
const char kEncoderRealm[] = "Larkspur.EncoderRealm";
const char kMonitorRealm[] = "Larkspur.MonitorRealm";

using orvex_test::FreePort;
using orvex_test::PortListener;

// MD5 of text in 32 lowercase hex digits, computed by the system's md5sum.
std::string Md5Hex(const std::string& text) {
  ChildResult r = RunShell("md5sum", RunOptions{"", {}, text});
  EXPECT_EQ(0, r.status) << r.err;
  return r.out.substr(0, 32);
}

std::string DigestEntry(const std::string& user, const std::string& realm,
                        const std::string& password) {
  return Md5Hex(user + ":" + realm + ":" + password) + ";*;1\n";
}

struct Reply {
  int code = 0;
  std::string headers;  // of every response curl saw, the challenge included
  std::string body;
  std::string trace;  // curl's standard error (with -v: the requests sent)
};

// GET (or another method) of path through curl; with a user, as an HTTP
// Digest login; extra are further curl options.
Reply Fetch(int port, const std::string& path, const std::string& user = "",
            const std::string& password = "", const std::string& method = "GET",
            const std::vector<std::string>& extra = {}) {
  TempDir scratch("curl");
  // -q: no ~/.curlrc; --noproxy: loopback never goes through a proxy.
  std::vector<std::string> argv = {"curl", "-q", "-s", "-S", "--noproxy", "*", "--max-time", "20"};
  for (const std::string& a :
       {std::string("-X"), method, std::string("-D"), scratch.Sub("headers"), std::string("-o"),
        scratch.Sub("body"), std::string("-w"), std::string("%{http_code}")}) {
    argv.push_back(a);
  }
  if (!user.empty()) {
    argv.push_back("--digest");
    argv.push_back("-u");
    argv.push_back(user + ":" + password);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  ChildResult r = RunProgram(argv);
  EXPECT_EQ(0, r.status) << r.err;
  Reply reply;
  reply.code = atoi(r.out.c_str());
  reply.headers = ReadFile(scratch.Sub("headers"));
  reply.body = ReadFile(scratch.Sub("body"));
  reply.trace = r.err;
  return reply;
}

// An install tree as the sample installer leaves it: medserver.cfg and the
// three password databases.
class MedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    for (const char* d :
         {"Bin", "Lib", "Plugins", "adm_b_db/users", "adm_b_db/guids", "adm_b_db/logs",
          "adm_b_db/redirect", "enc_b_db/users", "mon_b_db/users"}) {
      orvex_test::MakeDirs(dir_.Sub(d));
    }
    orvex_test::WriteFile(dir_.Sub("Plugins/sample.plugin"), "Sample <plugin>\n");
    orvex_test::WriteFile(dir_.Sub("adm_b_db/users/admin"),
                          DigestEntry("admin", kAdminRealm, "s3cret"));
    orvex_test::WriteFile(dir_.Sub("enc_b_db/users/enc"),
                          DigestEntry("enc", kEncoderRealm, "encpw"));
    // The monitor's entry holds the password itself, as an entry written
    // without a realm does.
    orvex_test::WriteFile(dir_.Sub("mon_b_db/users/monitor"), "mon;pw;*;1\n");
    WriteConfig("");
  }

  // medserver.cfg with every key the installer writes, then extra lines.
  void WriteConfig(const std::string& extra) {
    const std::string lines[] = {
        "# Orvex Server (Larkspur) configuration, written by the installer",
        "ServerName=Larkspur",
        "InstallPath=" + dir_.path(),
        "BindAddress=127.0.0.1",
        "AdminPort=" + std::to_string(port_),
        "HTTPPort=8080\r",
        "RTSPPort=8554",
        "MonitorPort=9090",
        "MMSPort=1755",
        std::string("AdminRealm=") + kAdminRealm,
        std::string("EncoderRealm=") + kEncoderRealm,
        "ContentRealm=Larkspur.ContentRealm",
        std::string("MonitorRealm=") + kMonitorRealm,
        "LoggingStyle=5",
        "AdminUserID=admin",
        "EncoderUserID=enc",
        "MonitorUserID=monitor",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    orvex_test::WriteFile(config_path(), text + extra);
  }

  std::string config_path() const { return dir_.Sub("medserver.cfg"); }

  // Starts the server on medserver.cfg (after the options) and waits until
  // it says that it listens on host (as a URL writes it).
  std::unique_ptr<PtySession> Start(const char* program = ORVEX_MEDSERVER,
                                    const std::vector<std::string>& options = {},
                                    const std::string& host = "127.0.0.1") {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(config_path());
    std::unique_ptr<PtySession> s = PtySession::Spawn(argv);
    if (!s) {
      ADD_FAILURE() << "no pseudo-terminal";
      return s;
    }
    std::string ready = "medserver: listening on " + host + ":" + std::to_string(port_);
    EXPECT_TRUE(s->WaitFor(ready, 20000)) << s->Output();
    return s;
  }

  // Ends the server the way an administrator does and expects a clean exit.
  void Stop(PtySession* s) {
    s->Signal(SIGTERM);
    EXPECT_EQ(0, s->Wait()) << s->Output();
  }

  TempDir dir_{"medserver"};
  int port_ = 0;
};

TEST_F(MedServerTest, AdminPageTakesOnlyTheRightDigestLogin) {
  auto s = Start(ORVEX_MEDSERVER, {"--verbose"});
  ASSERT_TRUE(s);

  Reply anon = Fetch(port_, "/");
  EXPECT_EQ(401, anon.code);
  EXPECT_NE(std::string::npos, anon.headers.find("WWW-Authenticate: Digest")) << anon.headers;
  EXPECT_NE(std::string::npos, anon.headers.find("realm=\"Larkspur.AdminRealm\"")) << anon.headers;
  EXPECT_NE(std::string::npos, anon.headers.find("qop=\"auth\"")) << anon.headers;
  EXPECT_EQ(std::string::npos, anon.body.find("administration")) << anon.body;

  Reply ok = Fetch(port_, "/", "admin", "s3cret");
  EXPECT_EQ(200, ok.code) << ok.headers;
  EXPECT_NE(std::string::npos, ok.body.find("Orvex Server (Larkspur) administration")) << ok.body;
  EXPECT_NE(std::string::npos, ok.body.find("Larkspur")) << ok.body;
  EXPECT_NE(std::string::npos, ok.body.find("sample: Sample &lt;plugin&gt;")) << ok.body;
  EXPECT_NE(std::string::npos, ok.body.find("<td>MMS</td><td>1755</td>")) << ok.body;
  EXPECT_EQ(std::string::npos, ok.body.find("s3cret"));

  struct {
    const char* user;
    const char* password;
  } const refused[] = {{"admin", "wrong"},
                       {"admin", "S3cret"},
                       {"admin", ""},
                       {"root", "s3cret"},
                       {"Admin", "s3cret"}};
  for (const auto& c : refused) {
    Reply r = Fetch(port_, "/", c.user, c.password);
    EXPECT_EQ(401, r.code) << c.user << ":" << c.password;
    EXPECT_EQ(std::string::npos, r.body.find("administration")) << c.user << ":" << c.password;
  }

  Stop(s.get());
  const std::string& log = s->Output();
  EXPECT_NE(std::string::npos, log.find("medserver: GET / 200 admin")) << log;
  EXPECT_NE(std::string::npos, log.find("medserver: GET / 401 root")) << log;
  EXPECT_NE(std::string::npos, log.find("medserver: stopping on SIGTERM")) << log;
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
}

// A login overheard on the wire must not open the page a second time.
TEST_F(MedServerTest, ReplayedLoginIsRefused) {
  auto s = Start();
  ASSERT_TRUE(s);
  Reply ok = Fetch(port_, "/", "admin", "s3cret", "GET", {"-v"});
  ASSERT_EQ(200, ok.code);
  size_t at = ok.trace.find("> Authorization: Digest ");
  ASSERT_NE(std::string::npos, at) << ok.trace;
  at += 2;
  std::string header = ok.trace.substr(at, ok.trace.find_first_of("\r\n", at) - at);
  ASSERT_NE(std::string::npos, header.find("username=\"admin\"")) << header;

  Reply replay = Fetch(port_, "/", "", "", "GET", {"-H", header});
  EXPECT_EQ(401, replay.code) << header;
  EXPECT_EQ(std::string::npos, replay.body.find("administration"));
  // The same answer for another page of the realm's server is no login either.
  EXPECT_EQ(401, Fetch(port_, "/encoder", "", "", "GET", {"-H", header}).code);
  Stop(s.get());
}

// The 32-bit x86 package carries the server's 32-bit variant.
TEST_F(MedServerTest, The32BitVariantTakesTheSameLogins) {
#ifndef ORVEX_MEDSERVER_I386
  GTEST_SKIP() << "this build makes no 32-bit variant";
#else
  auto s = Start(ORVEX_MEDSERVER_I386);
  ASSERT_TRUE(s);
  EXPECT_EQ(200, Fetch(port_, "/", "admin", "s3cret").code);
  EXPECT_EQ(401, Fetch(port_, "/", "admin", "wrong").code);
  EXPECT_EQ(200, Fetch(port_, "/monitor", "monitor", "mon;pw").code);
  EXPECT_EQ(404, Fetch(port_, "/nothing").code);
  Stop(s.get());
#endif
}

TEST_F(MedServerTest, EachPageHasItsOwnLogin) {
  auto s = Start();
  ASSERT_TRUE(s);
  struct {
    const char* path;
    const char* user;
    const char* password;
    const char* method;
    int code;
    const char* body;  // expected in the page, or null
  } const cases[] = {
      {"/encoder", "enc", "encpw", "GET", 200, "Orvex Server (Larkspur) encoder access"},
      {"/encoder", "admin", "s3cret", "GET", 401, nullptr},
      {"/encoder", "enc", "s3cret", "GET", 401, nullptr},
      {"/monitor", "monitor", "mon;pw", "GET", 200, "Orvex Server (Larkspur) monitor"},
      {"/monitor", "monitor", "mon", "GET", 401, nullptr},
      {"/", "monitor", "mon;pw", "GET", 401, nullptr},
      {"/", "enc", "encpw", "GET", 401, nullptr},
      {"/nothing", "admin", "s3cret", "GET", 404, nullptr},
      {"/nothing", "", "", "GET", 404, nullptr},
      // The page's own directory is the page; nothing below it is.
      {"/encoder/", "enc", "encpw", "GET", 200, "Orvex Server (Larkspur) encoder access"},
      {"/encoder/x", "enc", "encpw", "GET", 404, nullptr},
      {"/", "admin", "s3cret", "POST", 405, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = Fetch(port_, c.path, c.user, c.password, c.method);
    EXPECT_EQ(c.code, r.code) << c.method << " " << c.path << " as " << c.user;
    if (c.body) {
      EXPECT_NE(std::string::npos, r.body.find(c.body)) << c.path << ": " << r.body;
    }
    if (c.code != 200) {
      EXPECT_EQ(std::string::npos, r.body.find("Logged in")) << c.path;
    }
  }
  Reply challenge = Fetch(port_, "/monitor");
  EXPECT_EQ(401, challenge.code);
  EXPECT_NE(std::string::npos, challenge.headers.find("realm=\"Larkspur.MonitorRealm\""))
      << challenge.headers;
  Stop(s.get());
}

// What a password file may hold, and what the server makes of it.
TEST_F(MedServerTest, PasswordEntryFormsDecideTheLogin) {
  struct {
    const char* name;
    std::string entry;  // the administrator's file, or "-" for none
    int code;           // for admin:s3cret
    const char* warning;
  } const cases[] = {
      {"lowercase digest", DigestEntry("admin", kAdminRealm, "s3cret"), 200, nullptr},
      {"uppercase digest",
       [] {
         std::string e = DigestEntry("admin", kAdminRealm, "s3cret");
         for (char& c : e) c = static_cast<char>(toupper(c));
         return e;
       }(),
       200, nullptr},
      {"plain password", "s3cret;*;1\n", 200, nullptr},
      {"plain without newline", "s3cret;*;1", 200, nullptr},
      {"digest of another realm", DigestEntry("admin", "Other", "s3cret"), 401, nullptr},
      {"no fixed fields", "s3cret\n", 401, "is not an \"<entry>;*;1\" line"},
      {"empty file", "", 401, "is not an \"<entry>;*;1\" line"},
      {"no file", "-", 401, "cannot read password entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.Sub("adm_b_db/users/admin");
    unlink(file.c_str());
    if (c.entry != "-") orvex_test::WriteFile(file, c.entry);
    port_ = FreePort();
    WriteConfig("");
    auto s = Start();
    ASSERT_TRUE(s);
    EXPECT_EQ(c.code, Fetch(port_, "/", "admin", "s3cret").code);
    Stop(s.get());
    if (c.warning) {
      EXPECT_NE(std::string::npos, s->Output().find(c.warning)) << s->Output();
      EXPECT_NE(std::string::npos, s->Output().find("logins to realm Larkspur.AdminRealm are "
                                                    "refused"))
          << s->Output();
    }
  }
}

TEST_F(MedServerTest, StopsCleanlyOnEitherSignal) {
  struct {
    int sig;
    const char* name;
  } const cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& c : cases) {
    auto s = Start();
    ASSERT_TRUE(s);
    EXPECT_EQ(200, Fetch(port_, "/", "admin", "s3cret").code);
    s->Signal(c.sig);
    EXPECT_EQ(0, s->Wait()) << c.name << "\n" << s->Output();
    EXPECT_NE(std::string::npos, s->Output().find(std::string("stopping on ") + c.name));
    // The port is free again at once.
    auto again = Start();
    ASSERT_TRUE(again);
    Stop(again.get());
  }
}

// "medserver --stop CONFIG" (the sample's stop command for its uninstaller)
// ends the server that the pid file names, with the clean stop of SIGTERM;
// with no server, or with a pid file naming some other program, it stops
// nothing and says the server is not running.
TEST_F(MedServerTest, StopEndsTheRunningServerAndNothingElse) {
  const std::string pid_file = dir_.Sub("adm_b_db/logs/medserver.pid");
  ChildResult none = RunProgram({ORVEX_MEDSERVER, "--stop", config_path()});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("medserver: not running in " + dir_.path()), std::string::npos);

  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  orvex_test::WriteFile(pid_file, std::to_string(other) + "\n");
  ChildResult wrong = RunProgram({ORVEX_MEDSERVER, "--stop", config_path()});
  EXPECT_EQ(wrong.status, 0) << wrong.err;
  EXPECT_NE(wrong.out.find("not running"), std::string::npos) << wrong.out;
  EXPECT_EQ(kill(other, 0), 0) << "another program was signalled";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(orvex_test::ReadFile(pid_file), std::to_string(s->pid()) + "\n");
  ChildResult stop = RunProgram({ORVEX_MEDSERVER, "--stop", config_path()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("medserver: stopped process " + std::to_string(s->pid())),
            std::string::npos)
      << stop.out;
  EXPECT_EQ(0, s->Wait()) << s->Output();
  EXPECT_NE(std::string::npos, s->Output().find("stopping on SIGTERM"));
  EXPECT_FALSE(orvex_test::PathExists(pid_file));
}

TEST_F(MedServerTest, FindsTheConfigAboveItsBinFolder) {
  std::string program = dir_.Sub("Bin/medserver");
  ChildResult cp = RunProgram({"cp", ORVEX_MEDSERVER, program});
  ASSERT_EQ(0, cp.status) << cp.err;
  TempDir elsewhere("cwd");
  RunOptions opts;
  opts.cwd = elsewhere.path();
  std::unique_ptr<PtySession> bare = PtySession::Spawn({program}, opts);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->WaitFor("listening on 127.0.0.1:" + std::to_string(port_), 20000))
      << bare->Output();
  EXPECT_EQ(200, Fetch(port_, "/", "admin", "s3cret").code);
  Stop(bare.get());
}

TEST_F(MedServerTest, UnknownKeysAreOnlyAWarning) {
  WriteConfig("FutureKey=1\n\n# comment=ignored\n");
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(200, Fetch(port_, "/", "admin", "s3cret").code);
  Stop(s.get());
  EXPECT_NE(std::string::npos, s->Output().find("warning: unknown key \"FutureKey\" ignored"))
      << s->Output();
  EXPECT_EQ(std::string::npos, s->Output().find("\"# comment\"")) << s->Output();
}

// Starts that must fail before anything is served: status 1 and a message
// that says what is wrong. "HELD" stands for a port another program listens
// on.
TEST_F(MedServerTest, BadStartsSayWhyAndFail) {
  PortListener holder;
  const std::string held = std::to_string(holder.port());
  struct {
    const char* name;
    const char* key;   // the line of the standard file to replace; null: no
                       // file; "": the directory given as the file
    const char* line;  // what replaces it ("" drops it)
    const char* message;
  } const cases[] = {
      {"missing file", nullptr, nullptr,
       "medserver: cannot read config file /nonexistent/medserver.cfg (No such file or directory)"},
      {"a directory", "", nullptr, "(Is a directory)"},
      {"port too big", "AdminPort", "AdminPort=70000",
       "bad port value for AdminPort: \"70000\" (expected 1-65535)"},
      {"port not a number", "AdminPort", "AdminPort=80a", "bad port value for AdminPort"},
      {"port with a blank", "AdminPort", "AdminPort= 8080", "bad port value for AdminPort"},
      {"port zero", "AdminPort", "AdminPort=0", "bad port value for AdminPort"},
      {"other port bad", "MMSPort", "MMSPort=-1", "bad port value for MMSPort"},
      {"port empty", "AdminPort", "AdminPort=", "AdminPort has no value"},
      {"port missing", "AdminPort", "", "required key AdminPort is missing"},
      {"realm missing", "AdminRealm", "", "required key AdminRealm is missing"},
      {"user empty", "AdminUserID", "AdminUserID=", "required key AdminUserID has no value"},
      {"not a pair", "LoggingStyle", "LoggingStyle 5", ":14: not a Name=Value line"},
      {"bad address", "BindAddress", "BindAddress=localhost",
       "bad BindAddress \"localhost\" (expected an IPv4 or IPv6 address)"},
      {"bad IPv6 address", "BindAddress", "BindAddress=::1::", "bad BindAddress \"::1::\""},
      {"IPv6 address in brackets", "BindAddress", "BindAddress=[::1]", "bad BindAddress \"[::1]\""},
      {"keep-alive time zero", "LoggingStyle", "KeepAliveTimeout=0",
       "bad KeepAliveTimeout \"0\" (expected 1-3600 seconds)"},
      {"keep-alive time too long", "LoggingStyle", "KeepAliveTimeout=3601",
       "bad KeepAliveTimeout \"3601\""},
      {"keep-alive time not a number", "LoggingStyle", "KeepAliveTimeout=75s",
       "bad KeepAliveTimeout \"75s\""},
      {"proxy by name", "LoggingStyle", "TrustedProxy=proxy.example",
       "bad TrustedProxy \"proxy.example\" (expected an IPv4 or IPv6 address)"},
      {"port in use", "AdminPort", "AdminPort=HELD",
       "medserver: cannot listen on 127.0.0.1:HELD (Address already in use)"},
  };
  auto with_held = [&held](std::string t) {
    for (size_t p; (p = t.find("HELD")) != std::string::npos;) t.replace(p, 4, held);
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.key ? config_path() : "/nonexistent/medserver.cfg";
    if (c.key && !*c.key) {
      path = dir_.path();
    } else if (c.key) {
      WriteConfig("");
      std::string text = ReadFile(config_path());
      size_t at = text.find(std::string("\n") + c.key + "=");
      ASSERT_NE(std::string::npos, at) << c.key;
      size_t end = text.find('\n', at + 1);
      std::string line = with_held(c.line);
      text.replace(at + 1, end - at, line.empty() ? "" : line + "\n");
      orvex_test::WriteFile(path, text);
    }
    RunOptions opts;
    opts.timeout_ms = 20000;
    ChildResult r = RunProgram({ORVEX_MEDSERVER, path}, opts);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find(with_held(c.message))) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("listening")) << r.err;

    // The check says the same about the config; it binds nothing, so a
    // held port is no reason to refuse.
    ChildResult check = RunProgram({ORVEX_MEDSERVER, "--check", path}, opts);
    EXPECT_FALSE(check.timed_out);
    if (std::string(c.message).find("cannot listen") != std::string::npos) {
      EXPECT_EQ(0, check.status) << check.err;
    } else {
      EXPECT_EQ(1, check.status);
      EXPECT_NE(std::string::npos, check.err.find(with_held(c.message))) << check.err;
      EXPECT_NE(std::string::npos, check.err.find("medserver: check failed")) << check.err;
      EXPECT_EQ("", check.out);
    }
  }
}

// "--check" reads what a start reads and binds nothing: with the port held
// by another program it still passes, and says in one line what it would
// serve; an unusable password entry, only a warning for a start, fails it.
TEST_F(MedServerTest, CheckLoadsConfigAndPasswordEntriesWithoutBinding) {
  PortListener holder;
  WriteConfig("AdminPort=" + std::to_string(holder.port()) + "\n");
  ChildResult ok = RunProgram({ORVEX_MEDSERVER, "--check", config_path()});
  EXPECT_EQ(0, ok.status) << ok.err;
  EXPECT_EQ("medserver: check passed: would serve /, /encoder, /monitor on 127.0.0.1:" +
                std::to_string(holder.port()) + " from " + dir_.path() + "\n",
            ok.out);

  struct {
    const char* name;
    const char* entry;    // the file to break
    const char* content;  // null: removed
    const char* message;
  } const cases[] = {
      {"admin entry missing", "adm_b_db/users/admin", nullptr, "cannot read password entry"},
      {"encoder entry bad", "enc_b_db/users/enc", "no tail\n", "is not an \"<entry>;*;1\" line"},
      {"monitor entry unreadable", "mon_b_db/users/monitor", "", "mon_b_db/users/monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = dir_.Sub(c.entry);
    const std::string saved = ReadFile(entry);
    if (c.content == nullptr) {
      unlink(entry.c_str());
    } else if (c.content[0] == '\0') {
      // A directory where the file should be cannot be read, even by root.
      unlink(entry.c_str());
      orvex_test::MakeDirs(entry);
    } else {
      orvex_test::WriteFile(entry, c.content);
    }
    ChildResult r = RunProgram({ORVEX_MEDSERVER, "--check", config_path()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("check failed")) << r.err;
    orvex_test::RemoveTree(entry);
    orvex_test::WriteFile(entry, saved);
  }
}

// The default config shipped in the payload names every key the server
// knows and is refused until the installation's own values are filled in.
TEST_F(MedServerTest, ShippedDefaultConfigNeedsTheInstallationsValues) {
  const std::string payload = ORVEX_SAMPLE_PAYLOAD;
  for (const char* d : {"Bin", "Lib", "Plugins", "adm_b_db/users", "adm_b_db/guids",
                        "adm_b_db/logs", "adm_b_db/redirect"}) {
    EXPECT_TRUE(orvex_test::PathExists(payload + "/" + d)) << d;
  }
  EXPECT_NE(std::string::npos, ReadFile(payload + "/license.txt").find("Orvex Server (Larkspur)"));

  std::string text = ReadFile(payload + "/default.cfg");
  ASSERT_FALSE(text.empty());
  std::string path = dir_.Sub("default.cfg");
  orvex_test::WriteFile(path, text);
  ChildResult refused = RunProgram({ORVEX_MEDSERVER, path});
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("AdminPort has no value")) << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find("required key AdminUserID has no value"))
      << refused.err;
  EXPECT_EQ(std::string::npos, refused.err.find("unknown key")) << refused.err;

  for (auto edit :
       {std::make_pair(std::string("\nAdminPort=\n"),
                       "\nAdminPort=" + std::to_string(port_) + "\n"),
        std::make_pair(std::string("\nAdminUserID=\n"), std::string("\nAdminUserID=admin\n"))}) {
    size_t at = text.find(edit.first);
    ASSERT_NE(std::string::npos, at) << edit.first;
    text.replace(at, edit.first.size(), edit.second);
  }
  orvex_test::WriteFile(path, text);
  orvex_test::WriteFile(dir_.Sub("adm_b_db/users/admin"),
                        DigestEntry("admin", "OrvexServer.AdminRealm", "s3cret"));
  std::unique_ptr<PtySession> s = PtySession::Spawn({ORVEX_MEDSERVER, path});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitFor("listening on 127.0.0.1:" + std::to_string(port_), 20000)) << s->Output();
  EXPECT_EQ(200, Fetch(port_, "/", "admin", "s3cret").code);
  Stop(s.get());
}

TEST_F(MedServerTest, CommandLineTakesOneConfigAtMost) {
  struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } const cases[] = {
      {{"a.cfg", "b.cfg"}, 2, "usage: medserver [--check | --stop] [--verbose] [CONFIG]"},
      {{"--verbose", "a.cfg", "b.cfg"},
       2,
       "usage: medserver [--check | --stop] [--verbose] [CONFIG]"},
      {{"--check", "a.cfg", "b.cfg"},
       2,
       "usage: medserver [--check | --stop] [--verbose] [CONFIG]"},
      {{"--port=1"}, 2, "unknown option --port=1"},
      {{"--verbose", "--port=1"}, 2, "unknown option --port=1"},
      {{"--check", "--port=1"}, 2, "unknown option --port=1"},
      {{"--help"}, 0, "usage: medserver [--check | --stop] [--verbose] [CONFIG]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), ORVEX_MEDSERVER);
    ChildResult r = RunProgram(argv);
    EXPECT_EQ(c.status, r.status) << c.args[0];
    EXPECT_NE(std::string::npos, (r.out + r.err).find(c.message)) << r.out << r.err;
  }
}

// ---- Real clients in numbers, and hostile ones ----

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// curl's options for a request sent from another loopback source address.
std::vector<std::string> From(const char* address) { return {"--interface", address}; }

// The value of a parameter of the Digest challenge in headers.
std::string ChallengeValue(const std::string& headers, const std::string& name) {
  size_t at = headers.find(name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return headers.substr(at, headers.find('"', at) - at);
}

// Clients that log in over and over with the right password, many at once,
// each curl taking a challenge for every login, are never refused.
TEST_F(MedServerTest, ParallelClientsWithTheRightPasswordAreNeverRefused) {
  auto s = Start();
  ASSERT_TRUE(s);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  // 32 clients, each 5 times a curl of 4 requests on one connection.
  std::string one =
      "curl -q -s --noproxy '*' --max-time 20 --digest -u admin:s3cret -w '%{http_code}\\n'";
  for (int i = 0; i < 4; ++i) one += " -o /dev/null " + url;
  ChildResult r =
      RunShell("for i in $(seq 32); do (for j in 1 2 3 4 5; do " + one + "; done) & done; wait",
               RunOptions{"", {}, "", false, 120000});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(32u * 5 * 4, Count(r.out, "200\n")) << r.out;
  EXPECT_EQ(0u, Count(r.out, "401")) << r.out;
  Stop(s.get());
  EXPECT_EQ(std::string::npos, s->Output().find(" 401")) << s->Output();
  EXPECT_EQ(std::string::npos, s->Output().find("slowing")) << s->Output();
}

// Nonce counts start at 1: a count of zero is refused however often it
// comes, and a count used before never opens the page a second time, also
// not after a higher one.
TEST_F(MedServerTest, NonceCountsAreCheckedAndZeroIsRefused) {
  auto s = Start();
  ASSERT_TRUE(s);
  Reply challenge = Fetch(port_, "/");
  ASSERT_EQ(401, challenge.code);
  const std::string nonce = ChallengeValue(challenge.headers, "nonce");
  const std::string opaque = ChallengeValue(challenge.headers, "opaque");
  ASSERT_FALSE(nonce.empty()) << challenge.headers;
  const std::string ha2 = Md5Hex("GET:/");
  struct {
    const char* name;
    const char* nc;
    const char* cnonce;
    const char* password;
    int code;    // 0: 200, or 401 with stale=true (a retry, not a refusal)
    bool stale;  // for 401: whether the challenge says stale=true
  } const cases[] = {
      {"count zero", "00000000", "c1", "s3cret", 401, false},
      {"count zero, short", "0", "c1", "s3cret", 401, false},
      {"count one", "00000001", "c1", "s3cret", 200, false},
      // A repeat carries the right answer: it is told to take a new nonce.
      {"count one repeated", "00000001", "c1", "s3cret", 401, true},
      {"count two", "00000002", "c1", "s3cret", 200, false},
      {"count one repeated after two", "00000001", "c1", "s3cret", 401, true},
      {"count two repeated", "00000002", "c1", "s3cret", 401, true},
      {"count zero after logins", "00000000", "c1", "s3cret", 401, false},
      {"next count, wrong password", "00000003", "c1", "wrong", 401, false},
      {"count too long", "000000004", "c1", "s3cret", 401, false},
      // Counts belong to the nonce, whatever the client nonce: the nonce was
      // this client's own.
      {"count one again with another cnonce", "00000001", "c2", "s3cret", 401, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ha1 = Md5Hex(std::string("admin:") + kAdminRealm + ":" + c.password);
    std::string response = Md5Hex(ha1 + ":" + nonce + ":" + c.nc + ":" + c.cnonce + ":auth:" + ha2);
    std::string header = std::string("Authorization: Digest username=\"admin\", realm=\"") +
                         kAdminRealm + "\", nonce=\"" + nonce + "\", uri=\"/\", cnonce=\"" +
                         c.cnonce + "\", nc=" + c.nc + ", qop=auth, response=\"" + response +
                         "\", opaque=\"" + opaque + "\", algorithm=MD5";
    Reply r = Fetch(port_, "/", "", "", "GET", {"-H", header});
    bool stale = r.headers.find(", stale=true") != std::string::npos;
    if (c.code == 0) {
      EXPECT_TRUE(r.code == 200 || (r.code == 401 && stale)) << r.code << "\n" << r.headers;
    } else {
      EXPECT_EQ(c.code, r.code) << r.headers;
      if (c.code == 401) {
        EXPECT_EQ(c.stale, stale) << r.headers;
        EXPECT_EQ(std::string::npos, r.body.find("Logged in"));
      }
    }
  }
  Stop(s.get());
  EXPECT_NE(std::string::npos, s->Output().find("GET / 401 admin (bad nonce count)"))
      << s->Output();
}

// Opens TCP connections to port on 127.0.0.1, each from one of the source
// addresses in turn, and sends each the first byte of a request. Returns
// the sockets (-1 where one could not be made).
std::vector<int> OpenSlowConnections(int port, const std::vector<std::string>& sources,
                                     size_t count) {
  std::vector<int> fds;
  struct sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    inet_pton(AF_INET, sources[i % sources.size()].c_str(), &local.sin_addr);
    if (fd >= 0 && (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0 ||
                    connect(fd, reinterpret_cast<struct sockaddr*>(&server), sizeof server) != 0)) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) send(fd, "G", 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

// Whether the server has closed the connection on fd (end of file or reset).
bool ClosedByPeer(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Hostile clients holding connections open, from one address or spread over
// thirty, do not keep a login from another address out: each address gets
// at most its share, and the last places are kept for addresses that hold
// almost none.
TEST_F(MedServerTest, SlowConnectionsLeaveRoomForALoginFromElsewhere) {
  const size_t kHostile = 1500;
  struct rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_cur < kHostile + 200) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kHostile + 200
                                                 : std::min<rlim_t>(lim.rlim_max, kHostile + 200);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < kHostile + 200) {
    GTEST_SKIP() << "this process may open only " << lim.rlim_cur << " descriptors, fewer than "
                 << kHostile + 200;
  }
  std::vector<std::string> thirty;
  for (int i = 10; i < 40; ++i) thirty.push_back("127.0.0." + std::to_string(i));
  struct {
    const char* name;
    std::vector<std::string> sources;
    size_t kept_at_most;  // hostile connections the server may keep
    const char* refusal;
  } const cases[] = {
      {"one address",
       {"127.0.0.1"},
       64,
       "refused a connection from 127.0.0.1: too many connections from that address"},
      {"thirty addresses", thirty, 1000, ": only the reserve for other addresses is left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_ = FreePort();
    WriteConfig("");
    auto s = Start();
    ASSERT_TRUE(s);
    std::vector<int> fds = OpenSlowConnections(port_, c.sources, kHostile);
    EXPECT_EQ(0, std::count(fds.begin(), fds.end(), -1));

    // With every place taken by them, the login would be refused.
    Reply login = Fetch(port_, "/", "admin", "s3cret", "GET", From("127.0.0.2"));
    EXPECT_EQ(200, login.code) << login.trace;

    size_t open = 0;
    for (int fd : fds) {
      if (fd >= 0 && !ClosedByPeer(fd)) ++open;
    }
    EXPECT_LE(open, c.kept_at_most);
    Stop(s.get());
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    EXPECT_NE(std::string::npos, s->Output().find(c.refusal)) << s->Output();
    // Refused connections are summed up, not logged one by one.
    EXPECT_LT(Count(s->Output(), "refused a connection"), 100u) << s->Output();
  }
}

// A request must be complete within 10 s of the connection's start, however
// slowly it trickles in: the time between bytes is no bound.
TEST_F(MedServerTest, ARequestTricklingInIsCutOff) {
  auto s = Start();
  ASSERT_TRUE(s);
  std::vector<int> fds = OpenSlowConnections(port_, {"127.0.0.1"}, 2);
  ASSERT_NE(-1, fds[0]);
  ASSERT_NE(-1, fds[1]);
  // A kept-alive connection owes its next request within 10 s of its answer.
  std::vector<int> kept = OpenSlowConnections(port_, {"127.0.0.5"}, 1);
  ASSERT_NE(-1, kept[0]);
  const std::string request = "ET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()),
            send(kept[0], request.data(), request.size(), MSG_NOSIGNAL));
  std::string answer;
  struct timeval tv = {20, 0};
  setsockopt(kept[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (answer.find("</html>\n") == std::string::npos) {
    char buf[4096];
    ssize_t n = recv(kept[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << answer;
    answer.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(0u, answer.find("HTTP/1.1 401")) << answer;

  const std::string rest = "ET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  Clock::time_point start = Clock::now();
  bool trickle_closed = false;
  bool idle_closed = false;
  bool kept_closed = false;
  double trickle_seconds = 0;
  double kept_seconds = 0;
  for (size_t i = 0; SecondsSince(start) < 15 && !(trickle_closed && idle_closed && kept_closed);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    send(fds[0], i < rest.size() ? &rest[i] : "x", 1, MSG_NOSIGNAL);
    send(kept[0], i < rest.size() ? &rest[i] : "x", 1, MSG_NOSIGNAL);
    if (!trickle_closed && ClosedByPeer(fds[0])) {
      trickle_closed = true;
      trickle_seconds = SecondsSince(start);
    }
    if (!idle_closed && ClosedByPeer(fds[1])) idle_closed = true;
    if (!kept_closed && ClosedByPeer(kept[0])) {
      kept_closed = true;
      kept_seconds = SecondsSince(start);
    }
  }
  EXPECT_TRUE(trickle_closed);
  EXPECT_TRUE(idle_closed);
  EXPECT_TRUE(kept_closed);
  // Not cut before their bound either.
  EXPECT_GT(trickle_seconds, 8.0);
  EXPECT_GT(kept_seconds, 8.0);
  for (int fd : fds) close(fd);
  close(kept[0]);
  EXPECT_EQ(200, Fetch(port_, "/", "admin", "s3cret").code);
  Stop(s.get());
  const std::string& log = s->Output();
  EXPECT_NE(std::string::npos,
            log.find("closed a connection from 127.0.0.1: no complete request within 10 s"))
      << log;
  // Closing a kept-alive connection is routine, no refusal.
  EXPECT_EQ(std::string::npos, log.find("from 127.0.0.5")) << log;
}

// A kept-alive connection waits for its next request as long as every
// answer says; a request that is in its socket when that time ends is
// answered. The server is held (stopped) while the request comes and the
// idle time passes, so that its timer fires with the request unread.
TEST_F(MedServerTest, ARequestInTheSocketWhenTheIdleTimeEndsIsAnswered) {
  {
    auto s = Start();
    ASSERT_TRUE(s);
    DigestClient client("127.0.0.1", port_);
    HttpReply reply;
    ASSERT_EQ(401, client.Send("GET", "/", "", &reply));
    EXPECT_EQ("timeout=75", HeaderValue(reply.head, "Keep-Alive")) << reply.head;
    Stop(s.get());
  }
  WriteConfig("KeepAliveTimeout=1\n");
  auto s = Start();
  ASSERT_TRUE(s);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DigestClient client("127.0.0.1", port_);
    HttpReply reply;
    ASSERT_EQ(401, client.SendRaw(request, &reply));
    EXPECT_EQ("timeout=1", HeaderValue(reply.head, "Keep-Alive")) << reply.head;
    s->Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // In the socket while the server is held, beyond the idle time.
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1700));
      s->Signal(SIGCONT);
    });
    EXPECT_EQ(401, client.SendRaw(request, &reply)) << "the request was dropped";
    later.join();
    EXPECT_EQ(1, client.connections());
  }
  // A connection that sends nothing is closed after the idle time.
  DigestClient idle("127.0.0.1", port_);
  HttpReply reply;
  ASSERT_EQ(401, idle.SendRaw(request, &reply));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(0, idle.SendRaw(request, &reply));
  Stop(s.get());
}

// 1,000 kept-alive connections from 47 addresses, which fill the server and
// its reserve, keep no honest client out: idle ones make room, and every
// request they send is answered.
TEST_F(MedServerTest, KeptAliveConnectionsFromFewAddressesLeaveRoomForALogin) {
  struct rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_cur < 1200) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 1200 : std::min<rlim_t>(lim.rlim_max, 1200);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1200) {
    GTEST_SKIP() << "this process may open only " << lim.rlim_cur << " descriptors";
  }
  auto s = Start();
  ASSERT_TRUE(s);
  // 15 addresses hold the bulk, 32 more two each of the reserve.
  std::vector<std::unique_ptr<DigestClient>> attackers;
  for (int a = 0; a < 47; ++a) {
    const int count = a < 14 ? 64 : a == 14 ? 40 : 2;
    for (int i = 0; i < count; ++i) {
      attackers.emplace_back(
          new DigestClient("127.0.0.1", port_, "127.0.1." + std::to_string(a + 1)));
    }
  }
  ASSERT_EQ(1000u, attackers.size());
  HttpReply reply;
  int answered = 0;
  for (auto& a : attackers) {
    if (a->Send("GET", "/", "", &reply) == 401) ++answered;
  }
  EXPECT_EQ(1000, answered);
  for (int i = 0; i < 3; ++i) {
    DigestClient honest("127.0.0.1", port_, "127.0.2." + std::to_string(i + 1));
    EXPECT_EQ(200, honest.Login("/", "admin", "s3cret", &reply)) << i;
  }
  // Requests the remaining attackers send are answered; those whose
  // connection made room send theirs on a new one.
  answered = 0;
  int reconnected = 0;
  for (size_t i = 0; i < 40; ++i) {
    DigestClient& a = *attackers[attackers.size() - 1 - i];
    if (a.Send("GET", "/", "", &reply) == 401) ++answered;
    if (a.connections() > 1) ++reconnected;
  }
  EXPECT_EQ(40, answered);
  EXPECT_EQ(0, reconnected);  // the oldest idle ones were closed, not these
  attackers.clear();
  Stop(s.get());
}

// After a few failed logins of an account its refusals are sent once a
// second (then more slowly), however many connections the guesses come on;
// a right login from another address gets in at once and ends the slowdown.
// The log says so once.
TEST_F(MedServerTest, FailedLoginsSlowDownTheirAccount) {
  auto s = Start();
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(401, Fetch(port_, "/", "admin", "guess").code) << i;

  Reply slowed[2];
  double slowed_seconds[2] = {0, 0};
  Clock::time_point start = Clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < 2; ++i) {
    guessers.emplace_back([&, i] {
      slowed[i] = Fetch(port_, "/", "admin", "guess");
      slowed_seconds[i] = SecondsSince(start);
    });
  }
  // Meanwhile, the monitor's login is no business of the admin's guesses.
  EXPECT_EQ(200, Fetch(port_, "/monitor", "monitor", "mon;pw").code);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Clock::time_point other_start = Clock::now();
  Reply other = Fetch(port_, "/", "admin", "s3cret", "GET", From("127.0.0.2"));
  double other_seconds = SecondsSince(other_start);
  for (std::thread& t : guessers) t.join();
  EXPECT_EQ(200, other.code);
  EXPECT_LT(other_seconds, 1.0);
  EXPECT_EQ(401, slowed[0].code);
  EXPECT_EQ(401, slowed[1].code);
  // One answer per second: the two came one after the other.
  EXPECT_GT(std::min(slowed_seconds[0], slowed_seconds[1]), 0.8);
  EXPECT_GT(std::max(slowed_seconds[0], slowed_seconds[1]), 1.8);

  // The right login ended the slowdown: a wrong guess is answered at once.
  start = Clock::now();
  EXPECT_EQ(401, Fetch(port_, "/", "admin", "guess", "GET", From("127.0.0.3")).code);
  EXPECT_LT(SecondsSince(start), 0.8);
  Stop(s.get());
  const std::string& log = s->Output();
  EXPECT_EQ(1u, Count(log, "slowing logins as admin@Larkspur.AdminRealm after 5 failed ones"))
      << log;
  EXPECT_EQ(1u, Count(log, "logins as admin@Larkspur.AdminRealm no longer slowed")) << log;
  EXPECT_EQ(std::string::npos, log.find("slowing logins as monitor")) << log;
}

// Without --verbose the log holds refusals, not the pages served, and a
// refusal that repeats is counted rather than written again.
TEST_F(MedServerTest, LogSumsUpRepeatedRefusals) {
  auto s = Start();
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(200, Fetch(port_, "/", "admin", "s3cret").code);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(404, Fetch(port_, "/nothing").code);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(401, Fetch(port_, "/", "admin", "wrong").code);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(404, Fetch(port_, "/n" + std::to_string(i)).code);
  Stop(s.get());
  const std::string& log = s->Output();
  EXPECT_EQ(std::string::npos, log.find(" 200")) << log;
  EXPECT_EQ(1u, Count(log, "medserver: GET /nothing 404\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("medserver: GET /nothing 404 (19 more times)")) << log;
  EXPECT_EQ(1u, Count(log, "medserver: GET / 401 admin\r\n")) << log;
  EXPECT_NE(std::string::npos, log.find("medserver: GET / 401 admin (2 more times)")) << log;
  // 20 different refusals are written per period, the rest counted.
  EXPECT_NE(std::string::npos, log.find("medserver: 7 further refusals not shown")) << log;
}

// ---- HTTP/1.1 clients as browsers are ----

// One kept-alive connection carries every request of a session, its logins,
// challenges and refusals included, and the login sent ahead on the nonce of
// the first challenge with rising counts needs no challenge again.
TEST_F(MedServerTest, OneConnectionCarriesEveryRequest) {
  auto s = Start();
  ASSERT_TRUE(s);
  DigestClient client("127.0.0.1", port_);
  HttpReply reply;
  struct {
    const char* method;
    const char* target;
    bool login;        // as admin, else a plain request
    const char* body;  // sent with the request
    int code;
  } const steps[] = {
      {"GET", "/", false, "", 401},        {"GET", "/", true, "", 200},
      {"GET", "/", true, "", 200},         {"HEAD", "/", true, "", 200},
      {"GET", "/nothing", false, "", 404}, {"POST", "/", false, "a=1&b=2", 405},
      {"GET", "/?a=1", true, "", 200},     {"GET", "/monitor", false, "", 401},
      {"GET", "/", true, "", 200},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.target);
    int code = step.login ? client.Login(step.target, "admin", "s3cret", &reply, false, step.method)
                          : client.Send(step.method, step.target, "", &reply, step.body);
    EXPECT_EQ(step.code, code) << reply.head;
    EXPECT_EQ("", HeaderValue(reply.head, "Connection")) << reply.head;
  }
  EXPECT_NE(std::string::npos, reply.body.find("Orvex Server (Larkspur) administration"));
  EXPECT_EQ(1, client.connections());
  // One challenge answered in all (one request more than the steps): every
  // later login was sent ahead on its nonce.
  EXPECT_EQ(static_cast<int>(sizeof steps / sizeof steps[0]) + 1, client.requests());
  EXPECT_EQ(0, client.stale());
  Stop(s.get());
}

// Sixteen browsers at once, each reusing its nonce with rising counts, are
// never refused and never told that their nonce is stale: each challenge
// had a nonce of its own.
TEST_F(MedServerTest, SixteenClientsReusingTheirNoncesAreNeverRefused) {
  auto s = Start();
  ASSERT_TRUE(s);
  const int kClients = 16;
  const int kLogins = 100;
  std::vector<int> ok(kClients, 0), stale(kClients, 0), connections(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      DigestClient client("127.0.0.1", port_);
      HttpReply reply;
      const char* path = i % 2 ? "/" : "/monitor";
      for (int j = 0; j < kLogins; ++j) {
        if (client.Login(path, i % 2 ? "admin" : "monitor", i % 2 ? "s3cret" : "mon;pw", &reply) ==
            200) {
          ++ok[i];
        }
      }
      stale[i] = client.stale();
      connections[i] = client.connections();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(kLogins, ok[i]) << i;
    EXPECT_EQ(0, stale[i]) << i;
    EXPECT_EQ(1, connections[i]) << i;
  }
  Stop(s.get());
  EXPECT_EQ(std::string::npos, s->Output().find(" 401")) << s->Output();
}

// A login overheard on the wire (a nonce and count the victim used) opens
// nothing, however many other logins come between, and the victim goes on
// with its nonce.
TEST_F(MedServerTest, ACapturedLoginIsRefusedHoweverManyLoginsComeBetween) {
  auto s = Start();
  ASSERT_TRUE(s);
  DigestClient victim("127.0.0.1", port_);
  HttpReply reply;
  ASSERT_EQ(200, victim.Login("/", "admin", "s3cret", &reply));
  const std::string captured = victim.last_authorization();
  ASSERT_EQ(200, victim.Login("/", "admin", "s3cret", &reply));

  // 70,000 logins of eight other clients, each on its own nonce.
  std::atomic<int> done(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      DigestClient client("127.0.0.1", port_);
      HttpReply r;
      for (int j = 0; j < 70000 / 8; ++j) {
        if (client.Login("/", "admin", "s3cret", &r) == 200) ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(70000 / 8 * 8, done.load());

  DigestClient thief("127.0.0.1", port_);
  EXPECT_EQ(401, thief.Send("GET", "/", "Authorization: " + captured + "\r\n", &reply));
  EXPECT_EQ("true", ChallengeParam(reply.head, "stale"));
  EXPECT_EQ(std::string::npos, reply.body.find("administration"));
  EXPECT_EQ(200, victim.Login("/", "admin", "s3cret", &reply));
  EXPECT_EQ(0, victim.stale());
  Stop(s.get());
}

// Challenges as RFC 7616 writes them: stale and algorithm as tokens, the
// registered name MD5.
TEST_F(MedServerTest, ChallengesWriteStaleAndAlgorithmAsTokens) {
  auto s = Start();
  ASSERT_TRUE(s);
  DigestClient client("127.0.0.1", port_);
  HttpReply reply;
  ASSERT_EQ(401, client.Send("GET", "/", "", &reply));
  std::string challenge = HeaderValue(reply.head, "WWW-Authenticate");
  EXPECT_NE(std::string::npos, challenge.find(", algorithm=MD5")) << challenge;
  EXPECT_EQ(std::string::npos, challenge.find("stale")) << challenge;
  EXPECT_EQ(std::string::npos, challenge.find("algorithm=\"")) << challenge;
  EXPECT_NE(std::string::npos, challenge.find("realm=\"Larkspur.AdminRealm\"")) << challenge;
  EXPECT_NE(std::string::npos, challenge.find("qop=\"auth\"")) << challenge;

  ASSERT_EQ(200, client.Login("/", "admin", "s3cret", &reply));
  // The same count again: right password, used count, so stale.
  ASSERT_EQ(401, client.Send("GET", "/", "Authorization: " + client.last_authorization() + "\r\n",
                             &reply));
  challenge = HeaderValue(reply.head, "WWW-Authenticate");
  EXPECT_NE(std::string::npos, challenge.find(", stale=true")) << challenge;
  EXPECT_EQ(std::string::npos, challenge.find("stale=\"")) << challenge;
  EXPECT_NE(std::string::npos, challenge.find(", algorithm=MD5")) << challenge;
  Stop(s.get());
}

// A login whose uri= names another target than the request's is a bad
// request: a new nonce would not mend it.
TEST_F(MedServerTest, ALoginForAnotherTargetIsABadRequest) {
  auto s = Start();
  ASSERT_TRUE(s);
  DigestClient client("127.0.0.1", port_);
  HttpReply reply;
  ASSERT_EQ(401, client.Send("GET", "/monitor?x=1", "", &reply));
  const std::string nonce = ChallengeParam(reply.head, "nonce");
  const std::string opaque = ChallengeParam(reply.head, "opaque");
  struct {
    const char* uri;
    int code;
  } const cases[] = {
      {"/monitor", 400},
      {"/monitor?y=2", 400},
      {"/", 400},
      {"/monitor?x=1", 200},
  };
  unsigned long nc = 0;
  for (const auto& c : cases) {
    std::string auth = orvex_test::DigestAuthorization("monitor", kMonitorRealm, "mon;pw", "GET",
                                                       c.uri, nonce, ++nc, "abc", opaque);
    EXPECT_EQ(c.code, client.Send("GET", "/monitor?x=1", "Authorization: " + auth + "\r\n", &reply))
        << c.uri << "\n"
        << reply.head;
    if (c.code == 400) {
      EXPECT_EQ("", ChallengeParam(reply.head, "nonce")) << c.uri;
    }
  }
  Stop(s.get());
  EXPECT_NE(std::string::npos, s->Output().find("GET /monitor 400 (uri /monitor?y=2)"))
      << s->Output();
}

// Replaces every occurrence of from in text by to.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Authorization headers in the forms RFC 7235 and RFC 7616 allow (any case
// of the scheme and the parameter names, blanks around '=', a tab after a
// comma) open the page; malformed ones, an algorithm other than MD5 and an
// HTTP/1.1 request without its Host are bad requests, also with the right
// password.
TEST_F(MedServerTest, AuthorizationFormsAndTheHostHeader) {
  auto s = Start();
  ASSERT_TRUE(s);
  DigestClient client("127.0.0.1", port_);
  HttpReply reply;
  ASSERT_EQ(401, client.Send("GET", "/", "", &reply));
  const std::string nonce = ChallengeParam(reply.head, "nonce");
  const std::string opaque = ChallengeParam(reply.head, "opaque");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  using Form = std::string (*)(const std::string&);
  struct {
    const char* name;
    Form form;  // the header value, from the usual one
    const char* version;
    const char* hosts;  // the Host lines: "1" the usual one, "" none, "2" two
    int code;
  } const cases[] = {
      {"usual", [](const std::string& a) { return a; }, "HTTP/1.1", "1", 200},
      {"scheme in lower case",
       [](const std::string& a) { return ReplaceAll(a, "Digest ", "digest "); }, "HTTP/1.1", "1",
       200},
      {"scheme in upper case",
       [](const std::string& a) { return ReplaceAll(a, "Digest ", "DIGEST "); }, "HTTP/1.1", "1",
       200},
      {"names in upper case",
       [](const std::string& a) {
         return ReplaceAll(ReplaceAll(ReplaceAll(a, "username=", "UserName="), "nc=", "NC="),
                           "response=", "RESPONSE=");
       },
       "HTTP/1.1", "1", 200},
      {"blanks around =",
       [](const std::string& a) {
         return ReplaceAll(ReplaceAll(a, "=\"", " = \""), "nc=", "nc =\t");
       },
       "HTTP/1.1", "1", 200},
      {"a tab after each comma", [](const std::string& a) { return ReplaceAll(a, ", ", ",\t"); },
       "HTTP/1.1", "1", 200},
      {"empty list elements and a trailing blank",
       [](const std::string& a) { return ReplaceAll(a, ", ", " ,, ") + " "; }, "HTTP/1.1", "1",
       200},
      {"algorithm in lower case",
       [](const std::string& a) { return ReplaceAll(a, "algorithm=MD5", "algorithm=md5"); },
       "HTTP/1.1", "1", 200},
      {"no algorithm", [](const std::string& a) { return ReplaceAll(a, "algorithm=MD5, ", ""); },
       "HTTP/1.1", "1", 200},
      {"HTTP/1.0 without Host", [](const std::string& a) { return a; }, "HTTP/1.0", "", 200},
      {"algorithm SHA-256",
       [](const std::string& a) { return ReplaceAll(a, "algorithm=MD5", "algorithm=SHA-256"); },
       "HTTP/1.1", "1", 400},
      {"algorithm MD5-sess",
       [](const std::string& a) {
         return ReplaceAll(a, "algorithm=MD5", "algorithm=\"MD5-sess\"");
       },
       "HTTP/1.1", "1", 400},
      {"unterminated quoted-string at the end",
       [](const std::string& a) { return a.substr(0, a.size() - 1); }, "HTTP/1.1", "1", 400},
      {"unterminated quoted-string, a backslash last",
       [](const std::string& a) { return a.substr(0, a.size() - 1) + "\\"; }, "HTTP/1.1", "1", 400},
      {"no comma between parameters",
       [](const std::string& a) { return ReplaceAll(a, ", realm=", " realm="); }, "HTTP/1.1", "1",
       400},
      {"a parameter without a value",
       [](const std::string& a) { return ReplaceAll(a, "qop=auth", "qop="); }, "HTTP/1.1", "1",
       400},
      {"a parameter without =",
       [](const std::string& a) { return ReplaceAll(a, "qop=auth", "qop"); }, "HTTP/1.1", "1", 400},
      {"HTTP/1.1 without Host", [](const std::string& a) { return a; }, "HTTP/1.1", "", 400},
      {"two Host lines", [](const std::string& a) { return a; }, "HTTP/1.1", "2", 400},
  };
  unsigned long nc = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string auth = c.form(orvex_test::DigestAuthorization(
        "admin", kAdminRealm, "s3cret", "GET", "/", nonce, ++nc, "cn", opaque));
    std::string hosts = c.hosts[0] == '1' ? host : c.hosts[0] == '2' ? host + host : "";
    std::string request =
        std::string("GET / ") + c.version + "\r\n" + hosts + "Authorization: " + auth + "\r\n\r\n";
    DigestClient one("127.0.0.1", port_);
    EXPECT_EQ(c.code, one.SendRaw(request, &reply)) << request << "\n" << reply.head;
    if (c.code == 400) {
      EXPECT_EQ(std::string::npos, reply.body.find("Logged in")) << reply.body;
      EXPECT_EQ("", ChallengeParam(reply.head, "nonce")) << reply.head;
    }
  }
  // A missing Host is a bad request before anything else: also on a page
  // that does not exist.
  DigestClient plain("127.0.0.1", port_);
  EXPECT_EQ(400, plain.SendRaw("GET /nothing HTTP/1.1\r\n\r\n", &reply));
  Stop(s.get());
  const std::string& log = s->Output();
  EXPECT_NE(std::string::npos, log.find("GET / 400 (an algorithm other than MD5)")) << log;
  EXPECT_NE(std::string::npos, log.find("GET / 400 (malformed Authorization header)")) << log;
  EXPECT_NE(std::string::npos, log.find("GET / 400 (no Host header)")) << log;
  EXPECT_NE(std::string::npos, log.find("GET / 400 (more than one Host header)")) << log;
}

// A browser's navigation to "/encoder" or "/monitor" is sent to the page's
// own directory ("/encoder/"), where its login stays apart from the
// administration page's; programs get the page where they asked for it, and
// both forms take the page's login.
TEST_F(MedServerTest, BrowsersAreSentToThePagesOwnDirectory) {
  auto s = Start();
  ASSERT_TRUE(s);
  const std::string html = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
  struct {
    const char* target;
    std::string headers;
    int code;
    const char* location;
  } const cases[] = {
      {"/encoder", html, 301, "/encoder/"},
      {"/monitor?view=1", html, 301, "/monitor/?view=1"},
      {"/monitor", "Sec-Fetch-Mode: navigate\r\nAccept: */*\r\n", 301, "/monitor/"},
      {"/encoder", "Accept: */*\r\n", 401, ""},
      {"/encoder", "", 401, ""},
      {"/encoder", "Sec-Fetch-Mode: cors\r\n" + html, 401, ""},
      {"/", html, 401, ""},
      {"/encoder/", html, 401, ""},
      {"/encoder//", html, 404, ""},
      {"/encoderx", html, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.headers);
    DigestClient client("127.0.0.1", port_);
    HttpReply reply;
    EXPECT_EQ(c.code, client.Send("GET", c.target, c.headers, &reply)) << reply.head;
    EXPECT_EQ(c.location, HeaderValue(reply.head, "Location"));
  }
  for (const char* target : {"/encoder", "/encoder/"}) {
    DigestClient client("127.0.0.1", port_);
    HttpReply reply;
    EXPECT_EQ(200, client.Login(target, "enc", "encpw", &reply)) << target;
    EXPECT_NE(std::string::npos, reply.body.find("encoder access")) << target;
  }
  Stop(s.get());
}

// Right logins to one page end no slowdown of another's account: wrong admin
// guesses between right monitor logins stay slowed. Credentials a browser
// sends ahead for another page's realm are no guesses at all.
TEST_F(MedServerTest, WrongAdminGuessesBetweenRightMonitorLoginsStaySlowed) {
  auto s = Start();
  ASSERT_TRUE(s);
  DigestClient admin("127.0.0.1", port_);
  DigestClient monitor("127.0.0.1", port_);
  HttpReply reply;
  ASSERT_EQ(200, admin.Login("/", "admin", "s3cret", &reply));
  // The admin's browser sends its login ahead to /monitor, of another realm.
  for (int i = 0; i < 10; ++i) {
    std::string ahead = orvex_test::DigestAuthorization(
        "admin", kAdminRealm, "s3cret", "GET", "/monitor", ChallengeParam(reply.head, "nonce"),
        static_cast<unsigned long>(i + 1), "ahead", "");
    EXPECT_EQ(401, admin.Send("GET", "/monitor", "Authorization: " + ahead + "\r\n", &reply));
    EXPECT_EQ("", ChallengeParam(reply.head, "stale"));
  }
  Clock::time_point start = Clock::now();
  double slowest_monitor = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(401, admin.Login("/", "admin", "guess", &reply, true)) << round << " " << i;
    }
    Clock::time_point before = Clock::now();
    EXPECT_EQ(200, monitor.Login("/monitor", "monitor", "mon;pw", &reply));
    slowest_monitor = std::max(slowest_monitor, SecondsSince(before));
  }
  // Guesses 6, 7 and 8 wait for the account's turns, one a second.
  EXPECT_GT(SecondsSince(start), 2.5);
  EXPECT_LT(slowest_monitor, 0.5);
  Stop(s.get());
  const std::string& log = s->Output();
  EXPECT_NE(std::string::npos, log.find("slowing logins as admin@Larkspur.AdminRealm")) << log;
  EXPECT_EQ(std::string::npos, log.find("slowing logins as monitor")) << log;
  EXPECT_EQ(std::string::npos, log.find("no longer slowed")) << log;
}

// Guessing from hundreds of addresses at once gets few verdicts, the held
// refusals take no thread from anybody, and a right login from an address
// that is not guessing gets in within a second. The log stays small.
TEST_F(MedServerTest, GuessingFromHundredsOfAddressesGetsFewVerdicts) {
  auto s = Start();
  ASSERT_TRUE(s);
  const int kAddresses = 200;
  // An address that guessed before the flood.
  DigestClient earlier("127.0.0.1", port_, "127.0.0.9");
  HttpReply reply;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(401, earlier.Login("/", "admin", "x", &reply, true));
  std::atomic<bool> stop(false);
  std::atomic<int> verdicts(0);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kAddresses; ++i) {
    guessers.emplace_back([&, i] {
      DigestClient client(
          "127.0.0.1", port_,
          "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250));
      HttpReply reply;
      for (int j = 0; !stop.load(); ++j) {
        int code = client.Login("/", "admin", "guess" + std::to_string(j), &reply, true);
        if (code == 401) ++verdicts;
        if (code == 0) break;  // the server stopped
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int verdicts_before = verdicts.load();
  // Its turn would be far away: its logins are refused at once unchecked,
  // the right password too, so that no quick answer tells it apart.
  EXPECT_EQ(429, earlier.Login("/", "admin", "s3cret", &reply, true));
  EXPECT_EQ("32", HeaderValue(reply.head, "Retry-After"));
  Clock::time_point start = Clock::now();
  DigestClient owner("127.0.0.1", port_, "127.0.0.2");
  EXPECT_EQ(200, owner.Login("/", "admin", "s3cret", &reply));
  EXPECT_LT(SecondsSince(start), 1.0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int verdicts_after = verdicts.load();
  stop = true;
  Stop(s.get());
  for (std::thread& t : guessers) t.join();
  // The free ones were taken before; then one a second, and the owner's
  // login gave five more free ones.
  EXPECT_LE(verdicts_before, 10) << verdicts_before << " verdicts in 2 s";
  EXPECT_LE(verdicts_after, 20) << verdicts_after << " verdicts in 3 s";
  const std::string& log = s->Output();
  EXPECT_LT(Count(log, "\n"), 60u) << log;
  // Slowed, no longer slowed after the owner's login, slowed again.
  EXPECT_EQ(2u, Count(log, "slowing logins as admin@Larkspur.AdminRealm after 5")) << log;
  EXPECT_EQ(1u, Count(log, "logins as admin@Larkspur.AdminRealm no longer slowed")) << log;
}

// "name=value" of the Set-Cookie header in head, "" when there is none.
std::string CookieOf(const std::string& head) {
  std::string set = HeaderValue(head, "Set-Cookie");
  return set.substr(0, set.find(';'));
}

// A client that logged in before (it sends back the cookie of that login) is
// checked at once, also from an address that guesses so hard that every
// other login from it is refused unchecked; its logins end nothing of the
// account's slow-down, so the guessing gets no more verdicts. A cookie that
// is not the server's own for the account is no help.
TEST_F(MedServerTest, AClientThatLoggedInBeforeIsCheckedAtOnceAtAGuessingAddress) {
  auto s = Start();
  ASSERT_TRUE(s);
  const char* shared = "127.0.0.7";
  DigestClient owner("127.0.0.1", port_, shared);
  HttpReply reply;
  ASSERT_EQ(200, owner.Login("/", "admin", "s3cret", &reply));
  const std::string cookie = CookieOf(reply.head);
  ASSERT_EQ(0u, cookie.find("medserver_login=")) << reply.head;
  const std::string set = HeaderValue(reply.head, "Set-Cookie");
  EXPECT_NE(std::string::npos, set.find("; Path=/;")) << set;
  EXPECT_NE(std::string::npos, set.find("; HttpOnly")) << set;
  DigestClient monitor("127.0.0.1", port_, "127.0.0.9");
  ASSERT_EQ(200, monitor.Login("/monitor", "monitor", "mon;pw", &reply));
  const std::string monitor_cookie = CookieOf(reply.head);
  ASSERT_EQ(0u, monitor_cookie.find("medserver_login_monitor=")) << reply.head;
  EXPECT_NE(std::string::npos, HeaderValue(reply.head, "Set-Cookie").find("; Path=/monitor;"));

  // Guesses from thirty addresses at once slow the account down to its
  // longest interval; then five from the shared address make it a guessing
  // one, whose logins would wait longer than the longest wait: refused
  // unchecked.
  std::vector<std::thread> guessers;
  auto guess = [&](const std::string& source, int i) {
    guessers.emplace_back([this, source, i] {
      DigestClient client("127.0.0.1", port_, source);
      HttpReply r;
      client.Login("/", "admin", "guess" + std::to_string(i), &r);
    });
  };
  for (int i = 0; i < 30; ++i) guess("127.0.1." + std::to_string(i + 1), i);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) guess(shared, 100 + i);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  DigestClient stranger("127.0.0.1", port_, shared);
  EXPECT_EQ(429, stranger.Login("/", "admin", "s3cret", &reply));

  owner.set_login_headers("Cookie: " + cookie + "\r\n");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(200, owner.Login("/", "admin", "s3cret", &reply, true)) << i;
  }
  const std::string value = cookie.substr(cookie.find('=') + 1);
  std::string flipped = value;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string cookie;
  } others[] = {
      {"a changed MAC", "medserver_login=" + flipped},
      {"the monitor's cookie",
       "medserver_login=" + monitor_cookie.substr(monitor_cookie.find('=') + 1)},
      {"under the monitor's name", "medserver_login_monitor=" + value},
      {"made up", "medserver_login=4102444800.00"},
  };
  for (const auto& other : others) {
    DigestClient forger("127.0.0.1", port_, shared);
    forger.set_login_headers("Cookie: " + other.cookie + "\r\n");
    EXPECT_EQ(429, forger.Login("/", "admin", "s3cret", &reply)) << other.name;
  }
  // The owner's logins ended no slow-down: the shared address is still
  // refused unchecked.
  EXPECT_EQ(429, stranger.Login("/", "admin", "s3cret", &reply, true));
  Stop(s.get());
  for (std::thread& t : guessers) t.join();
  const std::string& log = s->Output();
  EXPECT_EQ(std::string::npos, log.find("no longer slowed")) << log;
}

// Behind a reverse proxy named by TrustedProxy, the client is the address the
// proxy adds last to X-Forwarded-For; on other connections that header is
// only text.
TEST_F(MedServerTest, OnlyTheTrustedProxyNamesTheClient) {
  WriteConfig("TrustedProxy=127.0.0.5\n");
  auto s = Start();
  ASSERT_TRUE(s);
  struct {
    const char* source;
    const char* forwarded;  // "": none
    const char* path;
    const char* user;
    const char* counted_as;
  } const cases[] = {
      {"127.0.0.5", "X-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n", "/", "admin", "10.0.0.1"},
      {"127.0.0.6", "X-Forwarded-For: 10.0.0.2\r\n", "/monitor", "monitor", "127.0.0.6"},
      {"127.0.0.5", "X-Forwarded-For: 10.0.0.3\r\nX-Forwarded-For: 2001:db8::5\r\n", "/encoder",
       "enc", "2001:db8::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counted_as);
    for (int i = 0; i < 5; ++i) {
      DigestClient client("127.0.0.1", port_, c.source);
      client.set_login_headers(c.forwarded);
      HttpReply reply;
      EXPECT_EQ(401, client.Login(c.path, c.user, "guess", &reply));
    }
  }
  // Another client behind the proxy is not the guessing one.
  DigestClient other("127.0.0.1", port_, "127.0.0.5");
  other.set_login_headers("X-Forwarded-For: 10.0.0.4\r\n");
  HttpReply reply;
  EXPECT_EQ(200, other.Login("/", "admin", "s3cret", &reply));
  Stop(s.get());
  const std::string& log = s->Output();
  for (const auto& c : cases) {
    EXPECT_NE(std::string::npos,
              log.find(std::string("slowing logins from ") + c.counted_as + " as " + c.user + "@"))
        << c.counted_as << "\n"
        << log;
  }
}

// BindAddress takes IPv6 addresses: "::1" serves on [::1] only, "::" on
// every address, IPv4 ones too; --check says where.
TEST_F(MedServerTest, BindAddressTakesIPv6) {
  int probe = socket(AF_INET6, SOCK_STREAM, 0);
  struct sockaddr_in6 loop6;
  memset(&loop6, 0, sizeof loop6);
  loop6.sin6_family = AF_INET6;
  loop6.sin6_addr = in6addr_loopback;
  bool have_ipv6 =
      probe >= 0 && bind(probe, reinterpret_cast<struct sockaddr*>(&loop6), sizeof loop6) == 0;
  if (probe >= 0) close(probe);
  if (!have_ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  struct {
    const char* address;
    const char* shown;
    bool ipv4_served;
  } const cases[] = {{"::1", "[::1]", false}, {"::", "[::]", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    port_ = FreePort();
    WriteConfig("BindAddress=" + std::string(c.address) + "\n");
    ChildResult check = RunProgram({ORVEX_MEDSERVER, "--check", config_path()});
    EXPECT_EQ(0, check.status) << check.err;
    EXPECT_NE(std::string::npos, check.out.find(std::string(" on ") + c.shown + ":" +
                                                std::to_string(port_) + " from "))
        << check.out;
    auto s = Start(ORVEX_MEDSERVER, {}, c.shown);
    ASSERT_TRUE(s);
    DigestClient client("::1", port_);
    HttpReply reply;
    EXPECT_EQ(200, client.Login("/", "admin", "s3cret", &reply));
    EXPECT_EQ(200, client.Login("/", "admin", "s3cret", &reply));
    EXPECT_EQ(1, client.connections());
    DigestClient v4("127.0.0.1", port_);
    EXPECT_EQ(c.ipv4_served ? 200 : 0, v4.Login("/", "admin", "s3cret", &reply));
    // Wrong logins from [::1] are held and logged as any others.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(401, client.Login("/", "admin", "x", &reply, true));
    Stop(s.get());
    EXPECT_NE(std::string::npos, s->Output().find("GET / 401 admin")) << s->Output();
  }
}

}  // namespace
