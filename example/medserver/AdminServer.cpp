#include "example/medserver/AdminServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "example/medserver/ServerConfig.h"
#include "version/ServerVersion.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the server holds at most. An administration page has few users, each
// with a browser's handful of connections; 64 from one address leave room
// for a load test or a monitoring system behind one address.
// Kept-alive connections wait for their next request as long as the config
// says (KeepAliveTimeout).
const ConnectionGuard::Limits kLimits = {1000, 64, 64, 10, ServerConfig::kDefaultKeepAliveSeconds};
// Descriptors the process needs besides its connections.
const rlim_t kSpareDescriptors = 64;
// How often the housekeeping thread looks for overdue connections, and how
// long a summary period of the log lasts.
const auto kHousekeepingTick = std::chrono::milliseconds(250);
const auto kSummaryPeriod = std::chrono::seconds(10);
MHD_Result Dispatch(void* pCls, MHD_Connection* pConnection, const char* szUrl,
                    const char* szMethod, const char* szVersion, const char* /*pUpload*/,
                    size_t* pnUpload, void** ppRequest) {
  return static_cast<AdminServer*>(pCls)->Answer(pConnection, szUrl, szMethod, szVersion, pnUpload,
                                                 ppRequest) == MHD_YES
             ? MHD_YES
             : MHD_NO;
}

// The daemon calls this once the request line is read, before the headers are handled; the pointer
// returned becomes the initial *ppRequest that Dispatch receives.
void* BeginRequest(void* pCls, const char* szTarget, MHD_Connection* pConnection) {
  return static_cast<AdminServer*>(pCls)->Began(pConnection, szTarget);
}

MHD_Result AcceptPolicy(void* pCls, const struct sockaddr* pAddr, socklen_t /*nAddrLen*/) {
  return static_cast<AdminServer*>(pCls)->Admit(pAddr) ? MHD_YES : MHD_NO;
}

// Called at the start and at the end of a connection. The socket context belongs to the
// connection, so it outlives the single requests on it.
void NotifyConnection(void* pCls, MHD_Connection* pConnection, void** ppSocketContext,
                      enum MHD_ConnectionNotificationCode code) {
  static_cast<AdminServer*>(pCls)->ConnectionChanged(
      pConnection, code == MHD_CONNECTION_NOTIFY_STARTED, ppSocketContext);
}

// Runs per request, not per connection: a kept-alive connection comes through here several times.
void NotifyCompleted(void* pCls, MHD_Connection* pConnection, void** /*ppRequest*/,
                     enum MHD_RequestTerminationCode /*code*/) {
  static_cast<AdminServer*>(pCls)->RequestEnded(pConnection);
}

void LogDaemonMessage(void* pCls, const char* szFormat, va_list ap) {
  char szText[1024];
  // A longer message is cut to 1023 characters. Trailing line ends are then stripped so that the
  // log receives bare text.
  vsnprintf(szText, sizeof szText, szFormat, ap);
  size_t n = strlen(szText);
  while (n > 0 && (szText[n - 1] == '\n' || szText[n - 1] == '\r')) szText[--n] = '\0';
  static_cast<AdminServer*>(pCls)->DaemonMessage(szText);
}

// The connection limits this process can keep: its descriptor limit raised
// as far as they need and the hard limit allows, else the limits lowered.
ConnectionGuard::Limits FitDescriptorLimit(const ServerConfig& config, EventLog* pLog) {
  ConnectionGuard::Limits limits = kLimits;
  limits.nIdleSeconds = static_cast<unsigned int>(config.KeepAliveSeconds());
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return limits;
  rlim_t nWanted = static_cast<rlim_t>(limits.nTotal) + kSpareDescriptors;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < nWanted) {
    struct rlimit raised = lim;
    raised.rlim_cur =
        (lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= nWanted) ? nWanted : lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < nWanted) {
    rlim_t nFit =
        lim.rlim_cur > 2 * kSpareDescriptors ? lim.rlim_cur - kSpareDescriptors : kSpareDescriptors;
    limits.nTotal = static_cast<size_t>(nFit);
    limits.nReserve = std::min(limits.nReserve, limits.nTotal / 4);
    limits.nPerAddress = std::min(limits.nPerAddress, limits.nTotal - limits.nReserve);
    pLog->Note("descriptor limit " + std::to_string(static_cast<unsigned long long>(lim.rlim_cur)) +
               ": serving at most " + std::to_string(limits.nTotal) + " connections");
  }
  return limits;
}

// Makes text fit for element content and double-quoted attributes; apostrophes pass unchanged.
// Going character by character keeps the '&' of an inserted entity from being escaped again.
std::string Html(const std::string& szText) {
  std::string s;
  for (char c : szText) {
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&quot;";
        break;
      default:
        s += c;
    }
  }
  return s;
}

// A file that cannot be opened gives the same empty string as an empty one. Reading in blocks may
// overshoot nMax, so the text is cut at the end: with nMax 5000, up to 8192 bytes are read and
// 5000 kept.
std::string ReadSmallFile(const std::string& szPath, size_t nMax) {
  std::string s;
  FILE* pFile = fopen(szPath.c_str(), "r");
  if (!pFile) return s;
  char buf[4096];
  size_t n;
  while (s.size() < nMax && (n = fread(buf, 1, sizeof buf, pFile)) > 0) s.append(buf, n);
  fclose(pFile);
  if (s.size() > nMax) s.resize(nMax);
  return s;
}

// A listening socket on the config's BindAddress and AdminPort (IPv4 or
// IPv6, bIPv6 telling which), or -1 after saying why not.
int ListenOn(const ServerConfig& config, bool& bIPv6) {
  const std::string szWhere = config.AdminAddress();
  const char* szAddress = config.BindAddress().c_str();
  const uint16_t nPort = htons(static_cast<uint16_t>(config.AdminPort()));
  struct sockaddr_in addr4;
  struct sockaddr_in6 addr6;
  memset(&addr4, 0, sizeof addr4);
  memset(&addr6, 0, sizeof addr6);
  addr4.sin_family = AF_INET;
  addr4.sin_port = nPort;
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = nPort;
  bIPv6 = inet_pton(AF_INET, szAddress, &addr4.sin_addr) != 1 &&
          inet_pton(AF_INET6, szAddress, &addr6.sin6_addr) == 1;
  const struct sockaddr* pAddr = bIPv6 ? reinterpret_cast<const struct sockaddr*>(&addr6)
                                       : reinterpret_cast<const struct sockaddr*>(&addr4);
  socklen_t nAddrLen = bIPv6 ? sizeof addr6 : sizeof addr4;
  int fd = socket(bIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int nOn = 1;
  // "::" serves IPv4 clients too, as "0.0.0.0" and "::" together would.
  int nV6Only = IN6_IS_ADDR_UNSPECIFIED(&addr6.sin6_addr) ? 0 : 1;
  // The options must be set before bind to have their effect on it; SO_REUSEADDR lets a restarted
  // server bind while old connections on the port are still in TIME_WAIT.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0 ||
      (bIPv6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nV6Only, sizeof nV6Only) != 0) ||
      bind(fd, pAddr, nAddrLen) != 0 || listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close may change errno before the message is made.
    int nErr = errno;
    if (fd >= 0) close(fd);
    fprintf(stderr, "medserver: cannot listen on %s (%s)\n", szWhere.c_str(), strerror(nErr));
    return -1;
  }
  return fd;
}

}  // namespace

// Opens nothing. The null m_pDaemon means "not running", which is what Stop tests.
AdminServer::AdminServer(const ServerConfig& config, bool bVerbose)
    : m_config(config),
      m_pDaemon(nullptr),
      m_log(bVerbose),
      m_nonces(kNonceTimeout, kNoncesInUse),
      m_bStopping(false) {}

// The housekeeping thread has to be joined before its std::thread member is destroyed, or the
// process would be terminated.
AdminServer::~AdminServer() { Stop(); }

int AdminServer::LoadAccounts() {
  const std::string& szBase = m_config.InstallPath();
  int nResult = 0;
  m_pages.clear();
  if (m_adminStore.Load(szBase + "/adm_b_db", m_config.AdminUserID(), m_config.AdminRealm()) != 0)
    nResult = -1;
  m_pages.push_back({"/", "administration", "medserver_login", &m_adminStore, ""});
  if (!m_config.EncoderRealm().empty()) {
    if (m_encoderStore.Load(szBase + "/enc_b_db", m_config.EncoderUserID(),
                            m_config.EncoderRealm()) != 0)
      nResult = -1;
    m_pages.push_back(
        {"/encoder", "encoder access", "medserver_login_encoder", &m_encoderStore, ""});
  } else {
    fprintf(stderr, "medserver: warning: no EncoderRealm in %s; /encoder is not served\n",
            m_config.ConfigPath().c_str());
  }
  if (!m_config.MonitorRealm().empty()) {
    if (m_monitorStore.Load(szBase + "/mon_b_db", m_config.MonitorUserID(),
                            m_config.MonitorRealm()) != 0)
      nResult = -1;
    m_pages.push_back({"/monitor", "monitor", "medserver_login_monitor", &m_monitorStore, ""});
  } else {
    fprintf(stderr, "medserver: warning: no MonitorRealm in %s; /monitor is not served\n",
            m_config.ConfigPath().c_str());
  }
  for (Page& page : m_pages) page.szAccount = page.pStore->User() + "@" + page.pStore->Realm();

  m_plugins.clear();
  if (DIR* pDir = opendir((szBase + "/Plugins").c_str())) {
    while (struct dirent* pEnt = readdir(pDir)) {
      std::string szName = pEnt->d_name;
      const std::string szSuffix = ".plugin";
      if (szName.size() <= szSuffix.size() ||
          szName.compare(szName.size() - szSuffix.size(), szSuffix.size(), szSuffix) != 0) {
        continue;
      }
      std::string szText = ReadSmallFile(szBase + "/Plugins/" + szName, 4096);
      std::string szLine = szText.substr(0, szText.find('\n'));
      m_plugins.emplace_back(szName.substr(0, szName.size() - szSuffix.size()), szLine);
    }
    closedir(pDir);
    std::sort(m_plugins.begin(), m_plugins.end());
  }
  m_szStyle = ReadSmallFile(szBase + "/Lib/admin.css", 16384);
  return nResult;
}

// With both optional realms configured this gives "/, /encoder, /monitor".
std::string AdminServer::PagePaths() const {
  std::string s;
  for (const Page& page : m_pages) s += (s.empty() ? "" : ", ") + std::string(page.szPath);
  return s;
}

int AdminServer::Start() {
  LoadAccounts();

  if (m_nonces.Init() != 0) {
    fprintf(stderr, "medserver: cannot draw random bytes for the login nonces (%s)\n",
            strerror(errno));
    return -1;
  }
  if (m_cookies.Init() != 0) {
    fprintf(stderr, "medserver: cannot draw random bytes for the login cookies\n");
    return -1;
  }
  m_szTrustedProxy = ConnectionGuard::ReadAddress(m_config.TrustedProxy());

  // The socket is bound here rather than by the daemon so that a refusal
  // can be reported with the system's own reason.
  const std::string szWhere = m_config.AdminAddress();
  bool bIPv6 = false;
  const int fd = ListenOn(m_config, bIPv6);
  if (fd < 0) return -1;

  m_pGuard.reset(new ConnectionGuard(FitDescriptorLimit(m_config, &m_log)));
  m_szKeepAlive = "timeout=" + std::to_string(m_pGuard->limits().nIdleSeconds);
  const ConnectionGuard::Limits& limits = m_pGuard->limits();
  m_bStopping = false;
  // The daemon's own limit only backs up Admit's, which also keeps the
  // reserve and leaves room for connections it closed to make room. Its
  // timeout bounds the time between bytes, also while an answer is read,
  // a second longer than the idle time, so that the housekeeping thread,
  // which bounds the whole request and the idle time, closes idle
  // connections first (and only those with no request in their socket).
  m_pDaemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME |
          (bIPv6 ? MHD_USE_IPv6 : 0),
      0, &AcceptPolicy, this, &Dispatch, this, MHD_OPTION_EXTERNAL_LOGGER, &LogDaemonMessage, this,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(limits.nTotal + kSpareDescriptors / 2),
      MHD_OPTION_CONNECTION_TIMEOUT, std::max(limits.nRequestSeconds, limits.nIdleSeconds + 1),
      MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection, this, MHD_OPTION_URI_LOG_CALLBACK,
      &BeginRequest, this, MHD_OPTION_NOTIFY_COMPLETED, &NotifyCompleted, this, MHD_OPTION_END);
  if (!m_pDaemon) {
    close(fd);
    fprintf(stderr, "medserver: cannot start the HTTP service on %s\n", szWhere.c_str());
    return -1;
  }
  m_housekeeper = std::thread(&AdminServer::Housekeep, this);
  fprintf(stderr, "medserver: listening on %s\n", szWhere.c_str());
  return 0;
}

// Does nothing when no daemon runs, so it may be called again, as the destructor does after an
// explicit Stop.
void AdminServer::Stop() {
  if (!m_pDaemon) return;
  std::multimap<Clock::time_point, MHD_Connection*> waiting;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStopping = true;
    // Taking the whole map under the lock ensures that a connection is resumed either here or by
    // the housekeeping thread, not by both.
    waiting.swap(m_waiting);
  }
  m_wake.notify_all();
  // Joined without holding m_mutex, because Housekeep must take it again before it can see
  // m_bStopping and end.
  if (m_housekeeper.joinable()) m_housekeeper.join();
  // The daemon may not be stopped while it holds connections back.
  for (const auto& entry : waiting) MHD_resume_connection(entry.second);
  // Closes the remaining connections, which still calls ConnectionChanged; the guard therefore
  // stays in place and the log is flushed only afterwards.
  MHD_stop_daemon(m_pDaemon);
  m_pDaemon = nullptr;
  m_log.Flush();
}

void AdminServer::Housekeep() {
  Clock::time_point nextSummary = Clock::now() + kSummaryPeriod;
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_bStopping) {
    Clock::time_point wake = std::min(Clock::now() + kHousekeepingTick, nextSummary);
    if (!m_waiting.empty()) wake = std::min(wake, m_waiting.begin()->first);
    m_wake.wait_until(lock, wake);
    if (m_bStopping) break;
    Clock::time_point now = Clock::now();
    std::vector<MHD_Connection*> due;
    while (!m_waiting.empty() && m_waiting.begin()->first <= now) {
      due.push_back(m_waiting.begin()->second);
      m_waiting.erase(m_waiting.begin());
    }
    lock.unlock();
    for (MHD_Connection* pConnection : due) MHD_resume_connection(pConnection);
    std::vector<std::string> fresh, keptAlive;
    m_pGuard->CloseOverdue(now, &fresh, &keptAlive);
    const std::string szWithin = std::to_string(m_pGuard->limits().nRequestSeconds) + " s";
    for (const std::string& szAddress : fresh) {
      m_log.Refusal("closed a connection from " + szAddress + ": no complete request within " +
                    szWithin);
    }
    // Clients keep connections open for a next request that may never come.
    for (const std::string& szAddress : keptAlive) {
      m_log.Routine("closed a kept-alive connection from " + szAddress + ": idle or slow");
    }
    if (now >= nextSummary) {
      for (const std::string& szLine : m_throttle.Expire(now)) m_log.Note(szLine);
      m_log.Flush();
      nextSummary = now + kSummaryPeriod;
    }
    lock.lock();
  }
}

int AdminServer::Admit(const struct sockaddr* pAddr) {
  const std::string szAddress = ConnectionGuard::AddressText(pAddr);
  const char* szWhy = "";
  std::string szEvicted;
  if (m_pGuard->Admit(szAddress, &szWhy, &szEvicted)) {
    if (!szEvicted.empty()) {
      m_log.Routine("closed an idle kept-alive connection from " + szEvicted +
                    " to make room for " + szAddress);
    }
    return 1;
  }
  m_log.Refusal("refused a connection from " + szAddress + ": " + szWhy);
  return 0;
}

void AdminServer::ConnectionChanged(MHD_Connection* pConnection, bool bOpened, void** ppContext) {
  if (!bOpened) {
    // Also reached for a connection that was never passed to Opened because its descriptor was
    // unknown, so Closed has to accept such a handle.
    m_pGuard->Closed(pConnection);
    delete static_cast<Request*>(*ppContext);
    *ppContext = nullptr;
    return;
  }
  const union MHD_ConnectionInfo* pAddr =
      MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const union MHD_ConnectionInfo* pFd =
      MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // One record serves the whole connection, across kept-alive requests. The socket context owns it
  // until the closing call deletes it.
  Request* pRequest = new Request;
  pRequest->szAddress = ConnectionGuard::AddressText(pAddr ? pAddr->client_addr : nullptr);
  pRequest->nStage = 0;
  *ppContext = pRequest;
  if (!pFd) return;  // not watched, but also not counted against anyone
  m_pGuard->Opened(pConnection, pRequest->szAddress, pFd->connect_fd);
}

// The connection may stay open for another request, so the Request record is not freed here.
void AdminServer::RequestEnded(MHD_Connection* pConnection) { m_pGuard->Answered(pConnection); }

void AdminServer::DaemonMessage(const char* szText) { m_log.Refusal(szText); }

const AdminServer::Page* AdminServer::FindPage(const char* szUrl) const {
  const size_t nUrl = strlen(szUrl);
  for (const Page& page : m_pages) {
    const size_t nPath = strlen(page.szPath);
    // "/encoder/" is the page of "/encoder", its own directory.
    if (strncmp(szUrl, page.szPath, nPath) == 0 &&
        (nUrl == nPath || (nUrl == nPath + 1 && szUrl[nPath] == '/'))) {
      return &page;
    }
  }
  return nullptr;
}

std::string AdminServer::PageText(const Page& page) const {
  std::string szTitle = std::string(ServerVersion::FullProductName()) + " " + page.szTitle;
  std::string s =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Html(szTitle) + "</title>";
  // The style goes in unescaped, because browsers do not decode entities inside a style element.
  if (!m_szStyle.empty()) s += "<style>\n" + m_szStyle + "</style>";
  s += "</head><body>\n<h1>" + Html(szTitle) + "</h1>\n";
  s += "<p>Server " + Html(m_config.ServerName()) + ", version " +
       Html(ServerVersion::VersionString()) + ". Logged in as " + Html(page.pStore->User()) +
       " (realm " + Html(page.pStore->Realm()) + ").</p>\n";
  // Ports, install directory and plugins appear on the administration page only; the other pages
  // end after the login line.
  if (page.pStore == &m_adminStore) {
    struct {
      const char* szName;
      int nPort;
    } const ports[] = {{"Admin", m_config.AdminPort()},
                       {"HTTP", m_config.HTTPPort()},
                       {"RTSP", m_config.RTSPPort()},
                       {"Monitor", m_config.MonitorPort()},
                       {"MMS", m_config.MMSPort()}};
    s += "<h2>Ports</h2>\n<table>\n";
    for (const auto& p : ports) {
      // A port of 0 gets no row in the table.
      if (p.nPort == 0) continue;
      s += "<tr><td>" + std::string(p.szName) + "</td><td>" + std::to_string(p.nPort) +
           "</td></tr>\n";
    }
    s += "</table>\n<p>Install directory " + Html(m_config.InstallPath()) + ", logging style " +
         Html(m_config.LoggingStyle().empty() ? "-" : m_config.LoggingStyle()) + ".</p>\n";
    s += "<h2>Plugins</h2>\n<ul>\n";
    for (const auto& plugin : m_plugins) {
      s += "<li>" + Html(plugin.first) + (plugin.second.empty() ? "" : ": ") + Html(plugin.second) +
           "</li>\n";
    }
    if (m_plugins.empty()) s += "<li>none</li>\n";
    s += "</ul>\n";
  }
  s += "</body></html>\n";
  return s;
}
