// The sample server as an administrator meets it: a real install tree in a
// temporary directory, the real medserver program on a free loopback port,
// and curl as the HTTP Digest client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/PortListener.h"
#include "tests/support/PtySession.h"
#include "tests/support/TempDir.h"

namespace {

using orvex_test::ChildResult;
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

  // Starts the server on medserver.cfg and waits until it says that it
  // listens.
  std::unique_ptr<PtySession> Start(const char* program = ORVEX_MEDSERVER) {
    std::unique_ptr<PtySession> s = PtySession::Spawn({program, config_path()});
    if (!s) {
      ADD_FAILURE() << "no pseudo-terminal";
      return s;
    }
    std::string ready = "medserver: listening on 127.0.0.1:" + std::to_string(port_);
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
  auto s = Start();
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
      {"/encoder/", "enc", "encpw", "GET", 404, nullptr},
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
      {"bad address", "BindAddress", "BindAddress=localhost", "bad BindAddress \"localhost\""},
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
      {{"a.cfg", "b.cfg"}, 2, "usage: medserver [--check] [CONFIG]"},
      {{"--check", "a.cfg", "b.cfg"}, 2, "usage: medserver [--check] [CONFIG]"},
      {{"--port=1"}, 2, "unknown option --port=1"},
      {{"--check", "--port=1"}, 2, "unknown option --port=1"},
      {{"--help"}, 0, "usage: medserver [--check] [CONFIG]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), ORVEX_MEDSERVER);
    ChildResult r = RunProgram(argv);
    EXPECT_EQ(c.status, r.status) << c.args[0];
    EXPECT_NE(std::string::npos, (r.out + r.err).find(c.message)) << r.out << r.err;
  }
}

}  // namespace
