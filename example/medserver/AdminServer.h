// AdminServer: the sample server's HTTP service on BindAddress:AdminPort
// (an IPv4 or IPv6 address).
//
// Every page requires HTTP Digest authentication (RFC 7616 with MD5, qop
// "auth") checked against the stored H(A1) of its user:
//   "/"         the administration page, AdminUserID in AdminRealm, adm_b_db
//   "/encoder"  EncoderUserID in EncoderRealm, enc_b_db
//   "/monitor"  MonitorUserID in MonitorRealm, mon_b_db
// "/encoder/" and "/monitor/" are the same pages; a browser's navigation to
// "/encoder" or "/monitor" gets 301 to them, so that its login stays with
// the page (a browser keeps a login for the directory of the page).
// A page whose realm is not configured is not served. Wrong or missing
// credentials get 401 with a Digest challenge, each with a nonce of its own
// (DigestNonces); credentials for another realm (a browser sends those ahead
// for the pages of the same server) are no login and get the page's
// challenge. A login whose uri= names another target than the request's, a
// malformed Authorization header, one of an algorithm other than MD5 and an
// HTTP/1.1 request without a Host header get 400, an unknown path 404, a method other than GET or
// HEAD 405. A right login on a nonce the server no longer takes (too old, dropped, or its count
// already used) gets 401 with stale=true, on which clients retry at once with
// the new nonce; a nonce count of zero is refused, and a nonce count used
// before with the same nonce (a replay) opens nothing. Connections stay open
// for the next request (HTTP/1.1 keep-alive), on which clients reuse their
// nonce with rising counts.
//
// Against hostile clients: at most ConnectionGuard's limits of connections
// (per address, an IPv6 one by its /64, in all, with a reserve for other
// addresses; at the limit the oldest idle kept-alive connection is closed to
// make room), each of which must send a complete request within 10 s of
// being opened or of the first byte of its next request; a kept-alive one
// waits KeepAliveTimeout seconds for it (every answer says so, "Keep-Alive:
// timeout=75"), and a request that reached its socket is answered; the
// guessing of each account is held back (LoginThrottle): a login or refusal
// that must wait is held in the daemon (suspended) without taking a thread,
// so other requests are answered meanwhile; a login of a guessing address
// that would wait too long gets 429 without being checked. A right login
// sets the page's LoginCookie ("medserver_login" for "/", with "_encoder" or
// "_monitor" after it for the others); a client that sends it back is known:
// it is counted apart from the others at its address, so that their
// guessing does not hold its login back, and its right logins end no
// slow-down of the account. Behind a reverse proxy (TrustedProxy) the
// client's address is the one the proxy names in X-Forwarded-For.
//
// The log (EventLog) on standard error holds state changes and refusals,
// e.g. "medserver: GET / 401 root", repeated refusals summed up; a verbose
// server also writes every request it answers, "medserver: GET / 200 admin".
// The daemon answers on a thread of its own, a housekeeping thread of the
// server's closes overdue connections, sends held answers in their turn and
// sums up the log every 10 s; Start and Stop are called from one thread.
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
#include "example/medserver/DigestNonces.h"
#include "example/medserver/EventLog.h"
#include "example/medserver/LoginCookie.h"
#include "example/medserver/LoginThrottle.h"
#include "example/medserver/PasswordStore.h"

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
  // answering; prints "medserver: listening on <address>:<port>" (an IPv6
  // address in brackets, "[::1]:8080"). Returns 0, or -1 after printing why
  // it cannot serve, e.g. "medserver: cannot listen on 127.0.0.1:8080
  // (Address already in use)".
  int Start();

  // Stops answering (a held answer still waiting is sent first), closes
  // the listening socket and writes the log's last summary. Safe to call
  // twice.
  void Stop();

  // The daemon's callbacks, called on its thread.
  // Answers one request of HTTP version szVersion ("HTTP/1.1"): called once
  // its head is read (*ppRequest is then what Began returned) and again,
  // pnUpload pointing at the size of each piece of a body and then at 0,
  // when the request is complete, and after a held request is resumed.
  // Returns the daemon's MHD_YES or MHD_NO.
  int Answer(MHD_Connection* pConnection, const char* szUrl, const char* szMethod,
             const char* szVersion, size_t* pnUpload, void** ppRequest);
  // A request line was read, szTarget being its target as sent: returns
  // the request's own pointer (the connection's Request, set up for it).
  void* Began(MHD_Connection* pConnection, const char* szTarget);
  // 1 to take a new connection from pAddr, 0 to refuse it.
  int Admit(const struct sockaddr* pAddr);
  // A connection was opened (bOpened) or closed; *ppContext is its socket
  // context, which this sets and frees.
  void ConnectionChanged(MHD_Connection* pConnection, bool bOpened, void** ppContext);
  // The answer to a connection's request was sent (or given up).
  void RequestEnded(MHD_Connection* pConnection);
  // A message of the daemon itself.
  void DaemonMessage(const char* szText);

 private:
  // How long a nonce the server handed out stays good, in seconds.
  static constexpr unsigned int kNonceTimeout = 300;

  // How many nonces may be in use (have logins recorded) at once.
  static constexpr size_t kNoncesInUse = 32768;

  // What the server keeps of a connection (the daemon's socket context) and
  // of the request it is answering (the request's own pointer).
  struct Request {
    std::string szAddress;  // the client's, as ConnectionGuard::AddressText gives it
    std::string szTarget;   // the request's target as sent, query included
    int nStage;             // how far the request got (AdminServerLogin.cpp)
  };

  struct Page {
    const char* szPath;     // request path
    const char* szTitle;    // what the page is, after the product name
    const char* szCookie;   // the name of its LoginCookie
    PasswordStore* pStore;  // whose login it takes
    std::string szAccount;  // "user@realm", the account LoginThrottle holds
  };
  enum Outcome { kNone, kRight, kStale, kWrong };

  // The page for szUrl, or null when none is served there.
  const Page* FindPage(const char* szUrl) const;
  // The HTML text of a page.
  std::string PageText(const Page& page) const;
  // Answers a complete request for page (a GET or HEAD).
  int AnswerPage(MHD_Connection* pConnection, Request* pRequest, const Page& page,
                 const char* szMethod, const std::string& szLog);
  // AnswerPage's right login: logs szLogLine and answers with the page and
  // a new login cookie (bKnown: szClient already sent one).
  int AnswerRightLogin(MHD_Connection* pConnection, const Page& page, const std::string& szClient,
                       std::chrono::steady_clock::time_point now, bool bKnown,
                       const std::string& szLogLine);
  // AnswerPage's wrong login, already logged: counts it and holds its 401
  // back as long as the throttle says (bTurnTaken: it waited its turn).
  int AnswerWrongLogin(MHD_Connection* pConnection, Request* pRequest, const Page& page,
                       const std::string& szClient, std::chrono::steady_clock::time_point now,
                       bool bTurnTaken);
  // What the login in header is for page: kNone without a username, else
  // kRight, kStale (the right password on a nonce not taken) or kWrong with
  // what to add to the log line in *pszWhy.
  Outcome CheckLogin(const Page& page, const DigestHeader& header, const char* szMethod,
                     const char** pszWhy);
  // Who sent the request, as LoginThrottle counts clients: the connection's
  // address, or on a connection from TrustedProxy the last address of the
  // request's last X-Forwarded-For line (the one the proxy added) when it is
  // one; an IPv6 address by its /64. A client that sends page's LoginCookie
  // for its account is counted apart from others at its address.
  std::string ClientOf(MHD_Connection* pConnection, const Request& request, const Page& page,
                       bool* pbKnown) const;
  // Queues 401 with page's challenge (stale=true when bStale).
  int QueueChallenge(MHD_Connection* pConnection, const Page& page, bool bStale);
  // Holds the request back (suspends it) until when, leaving pRequest in
  // nStage; 1 when it was held, 0 (the server is stopping) to answer it now.
  int Hold(MHD_Connection* pConnection, Request* pRequest, int nStage,
           std::chrono::steady_clock::time_point when);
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
  std::string m_szOpaque;
  std::string m_szKeepAlive;  // the Keep-Alive header of every answer

  EventLog m_log;
  std::unique_ptr<ConnectionGuard> m_pGuard;  // made by Start, from the limits
  LoginThrottle m_throttle;
  DigestNonces m_nonces;
  LoginCookie m_cookies;
  std::string m_szTrustedProxy;  // as ConnectionGuard::AddressText writes it; "" none
  std::thread m_housekeeper;
  std::mutex m_mutex;  // guards the two fields below
  std::condition_variable m_wake;
  bool m_bStopping;
  // Requests held back (suspended in the daemon), by their turn.
  std::multimap<std::chrono::steady_clock::time_point, MHD_Connection*> m_waiting;
};

#endif  // EXAMPLE_MEDSERVER_ADMINSERVER_H_
