// AdminServer: the sample server's HTTP service on BindAddress:AdminPort.
//
// Every page requires HTTP Digest authentication (MD5, qop "auth") checked
// against the stored H(A1) of its user:
//   "/"         the administration page, AdminUserID in AdminRealm, adm_b_db
//   "/encoder"  EncoderUserID in EncoderRealm, enc_b_db
//   "/monitor"  MonitorUserID in MonitorRealm, mon_b_db
// A page whose realm is not configured is not served. Wrong or missing
// credentials get 401 with a Digest challenge, an unknown path 404, a method
// other than GET or HEAD 405. A right login whose nonce the server no longer
// takes (too old, or its count already used, as when several clients got the
// same nonce) gets 401 with stale=true, on which clients retry at once with
// the new nonce; a nonce count of zero is refused, and a nonce count used
// before with the same nonce and cnonce (a replay) opens nothing (ReplayGuard).
//
// Against hostile clients: at most ConnectionGuard's limits of connections
// (per address, in all, with a reserve for other addresses), each of which
// must send a complete request head within 10 s of being opened or answered;
// an address that keeps failing logins is slowed down (LoginThrottle).
//
// The log (EventLog) on standard error holds state changes and refusals,
// e.g. "medserver: GET / 401 root", repeated refusals summed up; a verbose
// server also writes every request it answers, "medserver: GET / 200 admin".
// The daemon answers on a thread of its own, a housekeeping thread of the
// server's closes overdue connections, answers slowed logins in their turn
// and sums up the log every 10 s; Start and Stop are called from one thread.
#ifndef EXAMPLE_MEDSERVER_ADMINSERVER_H_
#define EXAMPLE_MEDSERVER_ADMINSERVER_H_

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "example/medserver/ConnectionGuard.h"
#include "example/medserver/EventLog.h"
#include "example/medserver/LoginThrottle.h"
#include "example/medserver/PasswordStore.h"
#include "example/medserver/ReplayGuard.h"

class DigestHeader;
class ServerConfig;
struct MHD_Connection;
struct MHD_Daemon;

class AdminServer {
 public:
  // REQUIRES: config was loaded successfully and outlives the server.
  // bVerbose: log every request answered, not only refusals.
  AdminServer(const ServerConfig& config, bool bVerbose);
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;
  // Stops the daemon if it still runs.
  ~AdminServer();

  // Reads the password entries of the pages that the config names, the
  // plugin list and the style sheet, as Start does, binding nothing. Each
  // entry that cannot be used is a warning on standard error (that page then
  // refuses every login). Returns 0 when every page has a usable entry, else
  // -1.
  int LoadAccounts();

  // The request paths that LoadAccounts set up, in order ("/", "/encoder",
  // "/monitor"), separated by ", ".
  std::string PagePaths() const;

  // LoadAccounts (a bad entry is only a warning), raises the process's
  // descriptor limit as far as the connection limit needs (or lowers the
  // limit, saying so), listens on BindAddress:AdminPort and starts
  // answering; prints "medserver: listening on <address>:<port>". Returns 0,
  // or -1 after printing why it cannot serve, e.g. "medserver: cannot listen
  // on 127.0.0.1:8080 (Address already in use)".
  int Start();

  // Stops answering (a slowed login still waiting is answered first), closes
  // the listening socket and writes the log's last summary. Safe to call
  // twice.
  void Stop();

  // The daemon's callbacks, called on its thread.
  // Answers one request; *ppRequest is the request's own pointer, null at
  // its first call. Returns the daemon's MHD_YES or MHD_NO.
  int Answer(MHD_Connection* pConnection, const char* szUrl, const char* szMethod,
             void** ppRequest);
  // 1 to take a new connection from pAddr, 0 to refuse it.
  int Admit(const struct sockaddr* pAddr, socklen_t nAddrLen);
  // A connection was opened (bOpened) or closed.
  void ConnectionChanged(MHD_Connection* pConnection, bool bOpened);
  // The answer to a connection's request was sent (or given up).
  void RequestEnded(MHD_Connection* pConnection);
  // A message of the daemon itself.
  void DaemonMessage(const char* szText);

 private:
  // How long a nonce the server handed out stays good, in seconds.
  static constexpr unsigned int kNonceTimeout = 300;

  struct Page {
    const char* szPath;     // request path
    const char* szTitle;    // what the page is, after the product name
    PasswordStore* pStore;  // whose login it takes
  };

  // The page for szUrl, or null when none is served there.
  const Page* FindPage(const char* szUrl) const;
  // The HTML text of a page.
  std::string PageText(const Page& page) const;
  // Checks the login (header: the request's Authorization) to page and
  // queues the answer.
  int AnswerLogin(MHD_Connection* pConnection, const Page& page, const char* szMethod,
                  const std::string& szLog, const DigestHeader& header, uint32_t nAddress);
  // Holds a slowed login back until its turn; 1 when it was held back (the
  // daemon calls Answer again at its turn), 0 to answer it now.
  int WaitForTurn(MHD_Connection* pConnection, uint32_t nAddress, void** ppRequest);
  // The housekeeping thread's loop, until Stop.
  void Housekeep();

  const ServerConfig& m_config;
  MHD_Daemon* m_pDaemon;
  PasswordStore m_adminStore;
  PasswordStore m_encoderStore;
  PasswordStore m_monitorStore;
  std::vector<Page> m_pages;
  // Names and descriptions of the plugins found in Plugins/ at start.
  std::vector<std::pair<std::string, std::string>> m_plugins;
  // Style sheet read from Lib/admin.css at start ("" when absent).
  std::string m_szStyle;
  // Random bytes for the daemon's nonces; must live as long as the daemon.
  unsigned char m_aNonceSeed[32];
  std::string m_szOpaque;

  EventLog m_log;
  std::unique_ptr<ConnectionGuard> m_pGuard;  // made by Start, from the limits
  LoginThrottle m_throttle;
  ReplayGuard m_replays;
  std::thread m_housekeeper;
  std::mutex m_mutex;  // guards the two fields below
  std::condition_variable m_wake;
  bool m_bStopping;
  // Slowed logins held back (suspended in the daemon), by their turn.
  std::multimap<std::chrono::steady_clock::time_point, MHD_Connection*> m_waiting;
};

#endif  // EXAMPLE_MEDSERVER_ADMINSERVER_H_
