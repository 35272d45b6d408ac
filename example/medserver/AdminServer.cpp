#include "example/medserver/AdminServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/random.h>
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

// How long a nonce the server handed out stays good, in seconds.
const unsigned int kNonceTimeout = 300;

MHD_Result Dispatch(void* pCls, MHD_Connection* pConnection, const char* szUrl,
                    const char* szMethod, const char* /*szVersion*/, const char* /*pUpload*/,
                    size_t* /*pnUpload*/, void** /*ppConCls*/) {
  return static_cast<AdminServer*>(pCls)->Answer(pConnection, szUrl, szMethod) == MHD_YES ? MHD_YES
                                                                                          : MHD_NO;
}

void LogDaemonMessage(void* /*pCls*/, const char* szFormat, va_list ap) {
  char szText[1024];
  vsnprintf(szText, sizeof szText, szFormat, ap);
  size_t n = strlen(szText);
  while (n > 0 && (szText[n - 1] == '\n' || szText[n - 1] == '\r')) szText[--n] = '\0';
  fprintf(stderr, "medserver: %s\n", szText);
}

// What a client sent, fit for one log line: control bytes would let a
// request forge log lines.
std::string Printable(const char* szText) {
  std::string s;
  for (const char* p = szText; p && *p && s.size() < 200; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    s += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return s;
}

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

int FillRandom(unsigned char* pBuf, size_t nLen) {
  size_t nDone = 0;
  while (nDone < nLen) {
    ssize_t n = getrandom(pBuf + nDone, nLen - nDone, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    nDone += static_cast<size_t>(n);
  }
  return 0;
}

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

// A response carrying an HTML body; the caller destroys it. Null when the
// daemon has no memory for it.
MHD_Response* NewResponse(const std::string& szBody) {
  MHD_Response* pResponse = MHD_create_response_from_buffer(
      szBody.size(), const_cast<char*>(szBody.data()), MHD_RESPMEM_MUST_COPY);
  if (pResponse) {
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
  }
  return pResponse;
}

int Queue(MHD_Connection* pConnection, unsigned int nStatus, const std::string& szBody) {
  MHD_Response* pResponse = NewResponse(szBody);
  if (!pResponse) return MHD_NO;
  if (nStatus == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  MHD_Result r = MHD_queue_response(pConnection, nStatus, pResponse);
  MHD_destroy_response(pResponse);
  return r;
}

std::string SimplePage(const char* szStatus) {
  return std::string("<!DOCTYPE html>\n<html><head><title>") + szStatus +
         "</title></head><body><h1>" + szStatus + "</h1></body></html>\n";
}

}  // namespace

AdminServer::AdminServer(const ServerConfig& config)
    : m_config(config), m_pDaemon(nullptr), m_aNonceSeed{} {}

AdminServer::~AdminServer() { Stop(); }

int AdminServer::LoadAccounts() {
  const std::string& szBase = m_config.InstallPath();
  int nResult = 0;
  m_pages.clear();
  if (m_adminStore.Load(szBase + "/adm_b_db", m_config.AdminUserID(), m_config.AdminRealm()) != 0)
    nResult = -1;
  m_pages.push_back({"/", "administration", &m_adminStore});
  if (!m_config.EncoderRealm().empty()) {
    if (m_encoderStore.Load(szBase + "/enc_b_db", m_config.EncoderUserID(),
                            m_config.EncoderRealm()) != 0)
      nResult = -1;
    m_pages.push_back({"/encoder", "encoder access", &m_encoderStore});
  } else {
    fprintf(stderr, "medserver: warning: no EncoderRealm in %s; /encoder is not served\n",
            m_config.ConfigPath().c_str());
  }
  if (!m_config.MonitorRealm().empty()) {
    if (m_monitorStore.Load(szBase + "/mon_b_db", m_config.MonitorUserID(),
                            m_config.MonitorRealm()) != 0)
      nResult = -1;
    m_pages.push_back({"/monitor", "monitor", &m_monitorStore});
  } else {
    fprintf(stderr, "medserver: warning: no MonitorRealm in %s; /monitor is not served\n",
            m_config.ConfigPath().c_str());
  }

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

std::string AdminServer::PagePaths() const {
  std::string s;
  for (const Page& page : m_pages) s += (s.empty() ? "" : ", ") + std::string(page.szPath);
  return s;
}

int AdminServer::Start() {
  LoadAccounts();

  unsigned char aOpaque[8];
  if (FillRandom(m_aNonceSeed, sizeof m_aNonceSeed) != 0 ||
      FillRandom(aOpaque, sizeof aOpaque) != 0) {
    fprintf(stderr, "medserver: cannot draw random bytes for the login nonces (%s)\n",
            strerror(errno));
    return -1;
  }
  char szOpaque[17];
  for (size_t i = 0; i < sizeof aOpaque; ++i) snprintf(szOpaque + 2 * i, 3, "%02x", aOpaque[i]);
  m_szOpaque = szOpaque;

  // The socket is bound here rather than by the daemon so that a refusal
  // can be reported with the system's own reason.
  const char* szAddress = m_config.BindAddress().c_str();
  int nPort = m_config.AdminPort();
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  inet_pton(AF_INET, szAddress, &addr.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int nOn = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0 ||
      bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    int nErr = errno;
    if (fd >= 0) close(fd);
    fprintf(stderr, "medserver: cannot listen on %s:%d (%s)\n", szAddress, nPort, strerror(nErr));
    return -1;
  }

  m_pDaemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &Dispatch, this,
      MHD_OPTION_EXTERNAL_LOGGER, &LogDaemonMessage, nullptr, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_DIGEST_AUTH_RANDOM, sizeof m_aNonceSeed, m_aNonceSeed, MHD_OPTION_NONCE_NC_SIZE,
      1024u, MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  if (!m_pDaemon) {
    close(fd);
    fprintf(stderr, "medserver: cannot start the HTTP service on %s:%d\n", szAddress, nPort);
    return -1;
  }
  fprintf(stderr, "medserver: listening on %s:%d\n", szAddress, nPort);
  return 0;
}

void AdminServer::Stop() {
  if (m_pDaemon) {
    MHD_stop_daemon(m_pDaemon);
    m_pDaemon = nullptr;
  }
}

const AdminServer::Page* AdminServer::FindPage(const char* szUrl) const {
  for (const Page& page : m_pages) {
    if (strcmp(szUrl, page.szPath) == 0) return &page;
  }
  return nullptr;
}

int AdminServer::Answer(MHD_Connection* pConnection, const char* szUrl, const char* szMethod) {
  std::string szLog = Printable(szMethod) + " " + Printable(szUrl);
  const Page* pPage = FindPage(szUrl);
  if (!pPage) {
    fprintf(stderr, "medserver: %s 404\n", szLog.c_str());
    return Queue(pConnection, MHD_HTTP_NOT_FOUND, SimplePage("404 Not Found"));
  }
  if (strcmp(szMethod, MHD_HTTP_METHOD_GET) != 0 && strcmp(szMethod, MHD_HTTP_METHOD_HEAD) != 0) {
    fprintf(stderr, "medserver: %s 405\n", szLog.c_str());
    return Queue(pConnection, MHD_HTTP_METHOD_NOT_ALLOWED, SimplePage("405 Method Not Allowed"));
  }

  const PasswordStore& store = *pPage->pStore;
  char* szGiven = MHD_digest_auth_get_username(pConnection);
  std::string szUser = szGiven ? szGiven : "";
  if (szGiven) MHD_free(szGiven);

  int nCheck = MHD_NO;
  if (szGiven && store.IsUsable() && szUser == store.User()) {
    nCheck = MHD_digest_auth_check_digest2(pConnection, store.Realm().c_str(), store.User().c_str(),
                                           store.Digest(), 16, kNonceTimeout, MHD_DIGEST_ALG_MD5);
  }
  if (nCheck != MHD_YES) {
    fprintf(stderr, "medserver: %s 401%s%s\n", szLog.c_str(), szUser.empty() ? "" : " ",
            Printable(szUser.c_str()).c_str());
    MHD_Response* pResponse = NewResponse(SimplePage("401 Unauthorized"));
    if (!pResponse) return MHD_NO;
    // A stale nonce is flagged so that the client answers the new challenge
    // without asking its user again.
    MHD_Result r = MHD_queue_auth_fail_response2(
        pConnection, store.Realm().c_str(), m_szOpaque.c_str(), pResponse,
        nCheck == MHD_INVALID_NONCE ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
    MHD_destroy_response(pResponse);
    return r;
  }
  fprintf(stderr, "medserver: %s 200 %s\n", szLog.c_str(), Printable(szUser.c_str()).c_str());
  return Queue(pConnection, MHD_HTTP_OK, PageText(*pPage));
}

std::string AdminServer::PageText(const Page& page) const {
  std::string szTitle = std::string(ServerVersion::FullProductName()) + " " + page.szTitle;
  std::string s =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Html(szTitle) + "</title>";
  if (!m_szStyle.empty()) s += "<style>\n" + m_szStyle + "</style>";
  s += "</head><body>\n<h1>" + Html(szTitle) + "</h1>\n";
  s += "<p>Server " + Html(m_config.ServerName()) + ", version " +
       Html(ServerVersion::VersionString()) + ". Logged in as " + Html(page.pStore->User()) +
       " (realm " + Html(page.pStore->Realm()) + ").</p>\n";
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
