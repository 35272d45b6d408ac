// AdminServer: answering requests, and the Digest login of each page.
#include <microhttpd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <strings.h>

#include "example/medserver/AdminServer.h"
#include "example/medserver/DigestHeader.h"

namespace {

using Clock = std::chrono::steady_clock;

// How far a request got (Request::nStage). The daemon calls Answer once the
// request head is read; answering then would make it close the connection
// after the answer, so the answer waits for the call that says the request
// is complete.
enum Stage {
  kBegun,         // its request line was read
  kHeadRead,      // Answer was called for its head
  kComplete,      // the whole request was read
  kHeldForCheck,  // held for its turn before its login is checked
  kHeldRefusal,   // a wrong login, its refusal held for its turn
};

// What a client sent, fit for one log line: control bytes would let a
// request forge log lines.
std::string Printable(const std::string& szText) {
  std::string s;
  for (size_t i = 0; i < szText.size() && s.size() < 200; ++i) {
    unsigned char c = static_cast<unsigned char>(szText[i]);
    s += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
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

// Queues pResponse with szKeepAlive as its Keep-Alive header, then destroys
// it.
int Queue(MHD_Connection* pConnection, const std::string& szKeepAlive, unsigned int nStatus,
          MHD_Response* pResponse) {
  if (!pResponse) return MHD_NO;
  MHD_add_response_header(pResponse, "Keep-Alive", szKeepAlive.c_str());
  MHD_Result r = MHD_queue_response(pConnection, nStatus, pResponse);
  MHD_destroy_response(pResponse);
  return r;
}

std::string SimplePage(const char* szStatus) {
  return std::string("<!DOCTYPE html>\n<html><head><title>") + szStatus +
         "</title></head><body><h1>" + szStatus + "</h1></body></html>\n";
}

int QueueSimple(MHD_Connection* pConnection, const std::string& szKeepAlive, unsigned int nStatus,
                const char* szStatus) {
  MHD_Response* pResponse = NewResponse(SimplePage(szStatus));
  if (pResponse && nStatus == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  return Queue(pConnection, szKeepAlive, nStatus, pResponse);
}

// 429 with the longest wait of a login as the time to come back.
int QueueTooManyRequests(MHD_Connection* pConnection, const std::string& szKeepAlive) {
  MHD_Response* pResponse = NewResponse(SimplePage("429 Too Many Requests"));
  if (pResponse) {
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_RETRY_AFTER,
                            std::to_string(LoginThrottle::kMaxHoldSeconds).c_str());
  }
  return Queue(pConnection, szKeepAlive, MHD_HTTP_TOO_MANY_REQUESTS, pResponse);
}

// Whether the request is a browser's navigation to a page (what a browser
// sends when a page is typed, followed or reloaded), not a fetch of a
// program such as curl.
bool IsBrowserNavigation(MHD_Connection* pConnection) {
  const char* szMode = MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, "Sec-Fetch-Mode");
  if (szMode) return strcmp(szMode, "navigate") == 0;
  const char* szAccept =
      MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  return szAccept && strstr(szAccept, "text/html") != nullptr;
}

// Counts the Host header lines of a request (MHD_KeyValueIterator).
MHD_Result CountHost(void* pCls, enum MHD_ValueKind /*kind*/, const char* szKey,
                     const char* /*szValue*/) {
  if (szKey && strcasecmp(szKey, MHD_HTTP_HEADER_HOST) == 0) ++*static_cast<int*>(pCls);
  return MHD_YES;
}

// Keeps the value of the last X-Forwarded-For line of a request in
// *pCls, a std::string (MHD_KeyValueIterator).
MHD_Result LastForwardedFor(void* pCls, enum MHD_ValueKind /*kind*/, const char* szKey,
                            const char* szValue) {
  if (szKey && szValue && strcasecmp(szKey, "X-Forwarded-For") == 0) {
    *static_cast<std::string*>(pCls) = szValue;
  }
  return MHD_YES;
}

// szText as the inside of a quoted-string.
std::string Quoted(const std::string& szText) {
  std::string s;
  for (char c : szText) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s;
}

}  // namespace

void* AdminServer::Began(MHD_Connection* pConnection, const char* szTarget) {
  const union MHD_ConnectionInfo* pInfo =
      MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  Request* pRequest = pInfo ? static_cast<Request*>(pInfo->socket_context) : nullptr;
  if (!pRequest) return nullptr;
  pRequest->szTarget = szTarget ? szTarget : "";
  pRequest->nStage = kBegun;
  return pRequest;
}

int AdminServer::Answer(MHD_Connection* pConnection, const char* szUrl, const char* szMethod,
                        const char* szVersion, size_t* pnUpload, void** ppRequest) {
  Request* pRequest = static_cast<Request*>(*ppRequest);
  if (!pRequest) {
    pRequest = static_cast<Request*>(Began(pConnection, szUrl));
    if (!pRequest) return MHD_NO;
    *ppRequest = pRequest;
  }
  if (pRequest->nStage == kBegun) {
    pRequest->nStage = kHeadRead;
    return MHD_YES;
  }
  if (*pnUpload != 0) {
    *pnUpload = 0;  // no page takes a body: it is read and dropped
    return MHD_YES;
  }
  if (pRequest->nStage == kHeadRead) {
    m_pGuard->RequestArrived(pConnection);
    pRequest->nStage = kComplete;
  }
  std::string szLog = Printable(szMethod) + " " + Printable(szUrl);
  // RFC 9112, 3.2: an HTTP/1.1 request names its Host once, and no request
  // names it twice.
  int nHosts = 0;
  MHD_get_connection_values(pConnection, MHD_HEADER_KIND, &CountHost, &nHosts);
  if (nHosts > 1 || (nHosts == 0 && szVersion && strcmp(szVersion, MHD_HTTP_VERSION_1_0) != 0)) {
    m_log.Refusal(szLog + " 400 (" + (nHosts == 0 ? "no" : "more than one") + " Host header)");
    return QueueSimple(pConnection, m_szKeepAlive, MHD_HTTP_BAD_REQUEST, "400 Bad Request");
  }
  const Page* pPage = FindPage(szUrl);
  if (!pPage) {
    m_log.Refusal(szLog + " 404");
    return QueueSimple(pConnection, m_szKeepAlive, MHD_HTTP_NOT_FOUND, "404 Not Found");
  }
  if (strcmp(szMethod, MHD_HTTP_METHOD_GET) != 0 && strcmp(szMethod, MHD_HTTP_METHOD_HEAD) != 0) {
    m_log.Refusal(szLog + " 405");
    return QueueSimple(pConnection, m_szKeepAlive, MHD_HTTP_METHOD_NOT_ALLOWED,
                       "405 Method Not Allowed");
  }
  if (strcmp(pPage->szPath, "/") != 0 && strcmp(szUrl, pPage->szPath) == 0 &&
      IsBrowserNavigation(pConnection)) {
    // A browser keeps a login for the directory of the page that asked for
    // it: at "/encoder" that is "/", where it would send it ahead to the
    // administration page too (and that one's to this page), spending a
    // challenge on every load. In the page's own directory, each login
    // stays with its page.
    const std::string& szTarget = pRequest->szTarget;
    const size_t nQuery = szTarget.find('?');
    const std::string szLocation = std::string(pPage->szPath) + "/" +
                                   (nQuery == std::string::npos ? "" : szTarget.substr(nQuery));
    m_log.Routine(szLog + " 301 " + Printable(szLocation));
    MHD_Response* pResponse = NewResponse(SimplePage("301 Moved Permanently"));
    if (pResponse) {
      MHD_add_response_header(pResponse, MHD_HTTP_HEADER_LOCATION, szLocation.c_str());
      MHD_add_response_header(pResponse, MHD_HTTP_HEADER_VARY, "Accept, Sec-Fetch-Mode");
    }
    return Queue(pConnection, m_szKeepAlive, MHD_HTTP_MOVED_PERMANENTLY, pResponse);
  }
  return AnswerPage(pConnection, pRequest, *pPage, szMethod, szLog);
}

int AdminServer::AnswerPage(MHD_Connection* pConnection, Request* pRequest, const Page& page,
                            const char* szMethod, const std::string& szLog) {
  if (pRequest->nStage == kHeldRefusal) return QueueChallenge(pConnection, page, false);
  const PasswordStore& store = *page.pStore;
  DigestHeader header;
  std::string szRealm, szUri;
  const int nRead = header.Read(
      MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION));
  if (nRead < 0 || (nRead > 0 && !header.AlgorithmIsMd5())) {
    // A malformed header, or a response of an algorithm this server does
    // not compute: no answer to a challenge would mend it.
    m_log.Refusal(szLog + (nRead < 0 ? " 400 (malformed Authorization header)"
                                     : " 400 (an algorithm other than MD5)"));
    return QueueSimple(pConnection, m_szKeepAlive, MHD_HTTP_BAD_REQUEST, "400 Bad Request");
  }
  if (nRead == 0 || !header.Find("realm", &szRealm) || szRealm != store.Realm()) {
    // Every login's first step, or credentials that a browser sends ahead
    // for another page of this server: no guess at this page's password.
    m_log.Routine(szLog + " 401");
    return QueueChallenge(pConnection, page, false);
  }
  if (!header.Find("uri", &szUri) || szUri != pRequest->szTarget) {
    // Made for another request (RFC 7616, 3.4.6): retrying it with a new
    // nonce would not help.
    m_log.Refusal(szLog + " 400 (uri " + Printable(szUri) + ")");
    return QueueSimple(pConnection, m_szKeepAlive, MHD_HTTP_BAD_REQUEST, "400 Bad Request");
  }
  Clock::time_point now = Clock::now();
  bool bKnown = false;
  const std::string szClient = ClientOf(pConnection, *pRequest, page, &bKnown);
  const bool bTurnTaken = pRequest->nStage == kHeldForCheck;
  if (!bTurnTaken) {
    Clock::time_point turn = m_throttle.TakeTurn(page.szAccount, szClient, now);
    if (turn == Clock::time_point::max()) {
      // Unchecked, so the answer tells nothing about the password.
      m_log.Refusal(szLog + " 429 (too many failed logins from the address)");
      return QueueTooManyRequests(pConnection, m_szKeepAlive);
    }
    if (turn > now && Hold(pConnection, pRequest, kHeldForCheck, turn)) return MHD_YES;
  }

  std::string szUser;
  header.Find("username", &szUser);
  std::string szUserLog = szUser.empty() ? "" : " " + Printable(szUser);
  const char* szWhy = "";
  Outcome outcome = CheckLogin(page, header, szMethod, &szWhy);
  if (outcome == kRight) {
    return AnswerRightLogin(pConnection, page, szClient, now, bKnown, szLog + " 200" + szUserLog);
  }
  if (outcome == kStale) {
    m_log.Routine(szLog + " 401" + szUserLog + " (stale nonce)");
    return QueueChallenge(pConnection, page, true);
  }
  m_log.Refusal(szLog + " 401" + szUserLog + szWhy);
  return AnswerWrongLogin(pConnection, pRequest, page, szClient, now, bTurnTaken);
}

int AdminServer::AnswerRightLogin(MHD_Connection* pConnection, const Page& page,
                                  const std::string& szClient, Clock::time_point now, bool bKnown,
                                  const std::string& szLogLine) {
  m_log.Routine(szLogLine);
  std::string szLine = m_throttle.Succeeded(page.szAccount, szClient, now, !bKnown);
  if (!szLine.empty()) m_log.Note(szLine);
  MHD_Response* pResponse = NewResponse(PageText(page));
  std::string szCookie = m_cookies.Make(page.szAccount, page.pStore->Digest(), time(nullptr));
  if (pResponse && !szCookie.empty()) {
    const std::string szSet = std::string(page.szCookie) + "=" + szCookie +
                              "; Path=" + page.szPath +
                              "; Max-Age=" + std::to_string(LoginCookie::kLifetimeSeconds) +
                              "; HttpOnly; SameSite=Strict";
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_SET_COOKIE, szSet.c_str());
  }
  return Queue(pConnection, m_szKeepAlive, MHD_HTTP_OK, pResponse);
}

int AdminServer::AnswerWrongLogin(MHD_Connection* pConnection, Request* pRequest, const Page& page,
                                  const std::string& szClient, Clock::time_point now,
                                  bool bTurnTaken) {
  std::string szNote, szGuessing;
  Clock::time_point answerAt =
      m_throttle.Failed(page.szAccount, szClient, now, bTurnTaken, &szNote, &szGuessing);
  if (!szNote.empty()) m_log.Note(szNote);
  // One line per address would let an attacker with many addresses fill
  // the log: these are summed up as other refusals are.
  if (!szGuessing.empty()) m_log.Refusal(szGuessing);
  if (answerAt > now && Hold(pConnection, pRequest, kHeldRefusal, answerAt)) return MHD_YES;
  return QueueChallenge(pConnection, page, false);
}

AdminServer::Outcome AdminServer::CheckLogin(const Page& page, const DigestHeader& header,
                                             const char* szMethod, const char** pszWhy) {
  const PasswordStore& store = *page.pStore;
  std::string szUser, szQop, szNonce, szCount;
  if (!store.IsUsable() || !header.Find("username", &szUser) || szUser != store.User()) {
    return kWrong;
  }
  // Counts start at 1; a count of zero is no count a client sends.
  if (!header.NonceCountIsValid()) {
    *pszWhy = " (bad nonce count)";
    return kWrong;
  }
  // Without qop=auth there would be no count to keep a replay out with.
  if (!header.Find("qop", &szQop) || szQop != "auth" ||
      !header.ResponseMatches(store.Digest(), szMethod) || !header.Find("nonce", &szNonce) ||
      !header.Find("nc", &szCount)) {
    return kWrong;
  }
  return m_nonces.Take(szNonce, store.Realm(), strtoull(szCount.c_str(), nullptr, 16), Clock::now())
             ? kRight
             : kStale;
}

std::string AdminServer::ClientOf(MHD_Connection* pConnection, const Request& request,
                                  const Page& page, bool* pbKnown) const {
  std::string szAddress = request.szAddress;
  if (!m_szTrustedProxy.empty() && szAddress == m_szTrustedProxy) {
    std::string szForwarded;
    MHD_get_connection_values(pConnection, MHD_HEADER_KIND, &LastForwardedFor, &szForwarded);
    const size_t nComma = szForwarded.rfind(',');
    std::string szNamed = ConnectionGuard::ReadAddress(
        nComma == std::string::npos ? szForwarded : szForwarded.substr(nComma + 1));
    if (!szNamed.empty()) szAddress = szNamed;
  }
  szAddress = ConnectionGuard::LimitKey(szAddress);
  const char* szCookie = MHD_lookup_connection_value(pConnection, MHD_COOKIE_KIND, page.szCookie);
  *pbKnown = szCookie && page.pStore->IsUsable() &&
             m_cookies.Check(szCookie, page.szAccount, page.pStore->Digest(), time(nullptr));
  return *pbKnown ? szAddress + " (logged in before)" : szAddress;
}

int AdminServer::QueueChallenge(MHD_Connection* pConnection, const Page& page, bool bStale) {
  MHD_Response* pResponse = NewResponse(SimplePage("401 Unauthorized"));
  if (!pResponse) return MHD_NO;
  const std::string& szRealm = page.pStore->Realm();
  // RFC 7616 writes stale and algorithm as tokens, never quoted.
  std::string szChallenge = "Digest realm=\"" + Quoted(szRealm) + "\", qop=\"auth\", nonce=\"" +
                            m_nonces.Make(szRealm, Clock::now()) + "\", opaque=\"" +
                            m_nonces.Opaque() + "\", algorithm=MD5";
  if (bStale) szChallenge += ", stale=true";
  MHD_add_response_header(pResponse, MHD_HTTP_HEADER_WWW_AUTHENTICATE, szChallenge.c_str());
  return Queue(pConnection, m_szKeepAlive, MHD_HTTP_UNAUTHORIZED, pResponse);
}

int AdminServer::Hold(MHD_Connection* pConnection, Request* pRequest, int nStage,
                      Clock::time_point when) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bStopping) return 0;
  pRequest->nStage = nStage;
  // Suspended under the lock: the housekeeping thread, which resumes it,
  // finds it only once it is suspended.
  MHD_suspend_connection(pConnection);
  m_waiting.emplace(when, pConnection);
  m_wake.notify_one();
  return 1;
}
