// AdminServer: the sample server's HTTP service on BindAddress:AdminPort.
//
// Every page requires HTTP Digest authentication (MD5, qop "auth") checked
// against the stored H(A1) of its user:
//   "/"         the administration page, AdminUserID in AdminRealm, adm_b_db
//   "/encoder"  EncoderUserID in EncoderRealm, enc_b_db
//   "/monitor"  MonitorUserID in MonitorRealm, mon_b_db
// A page whose realm is not configured is not served. Wrong or missing
// credentials get 401 with a Digest challenge, an unknown path 404, a method
// other than GET or HEAD 405. One line per request goes to standard error:
// "medserver: GET / 200 admin". The daemon answers on a thread of its own;
// Start and Stop are called from one thread.
#ifndef EXAMPLE_MEDSERVER_ADMINSERVER_H_
#define EXAMPLE_MEDSERVER_ADMINSERVER_H_

#include <string>
#include <utility>
#include <vector>

#include "example/medserver/PasswordStore.h"

class ServerConfig;
struct MHD_Connection;
struct MHD_Daemon;

class AdminServer {
 public:
  // REQUIRES: config was loaded successfully and outlives the server.
  explicit AdminServer(const ServerConfig& config);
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

  // LoadAccounts (a bad entry is only a warning), then listens on
  // BindAddress:AdminPort and starts answering; prints "medserver: listening
  // on <address>:<port>". Returns 0, or -1 after printing why it cannot
  // serve, e.g. "medserver: cannot listen on 127.0.0.1:8080 (Address already
  // in use)".
  int Start();

  // Stops answering and closes the listening socket. Safe to call twice.
  void Stop();

  // Answers one request; called by the daemon's thread. Returns the
  // daemon's MHD_YES or MHD_NO.
  int Answer(MHD_Connection* pConnection, const char* szUrl, const char* szMethod);

 private:
  struct Page {
    const char* szPath;     // request path
    const char* szTitle;    // what the page is, after the product name
    PasswordStore* pStore;  // whose login it takes
  };

  // The page for szUrl, or null when none is served there.
  const Page* FindPage(const char* szUrl) const;
  // The HTML text of a page.
  std::string PageText(const Page& page) const;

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
};

#endif  // EXAMPLE_MEDSERVER_ADMINSERVER_H_
