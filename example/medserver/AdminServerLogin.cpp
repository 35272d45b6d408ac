// AdminServer: answering requests, and the Digest login of each page.
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "example/medserver/AdminServer.h"
#include "example/medserver/DigestHeader.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a request's own pointer (the daemon's per-request slot) holds: its
// request head was seen; or it was held back for its turn and is now due.
char g_requestSeen;
char g_turnTaken;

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

uint32_t ClientAddress(MHD_Connection* pConnection) {
  const union MHD_ConnectionInfo* pInfo =
      MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!pInfo || !pInfo->client_addr || pInfo->client_addr->sa_family != AF_INET) return 0;
  return reinterpret_cast<const struct sockaddr_in*>(pInfo->client_addr)->sin_addr.s_addr;
}

}  // namespace

int AdminServer::Answer(MHD_Connection* pConnection, const char* szUrl, const char* szMethod,
                        void** ppRequest) {
  if (!*ppRequest) {
    m_pGuard->RequestArrived(pConnection);
    *ppRequest = &g_requestSeen;
  }
  std::string szLog = Printable(szMethod) + " " + Printable(szUrl);
  const Page* pPage = FindPage(szUrl);
  if (!pPage) {
    m_log.Refusal(szLog + " 404");
    return Queue(pConnection, MHD_HTTP_NOT_FOUND, SimplePage("404 Not Found"));
  }
  if (strcmp(szMethod, MHD_HTTP_METHOD_GET) != 0 && strcmp(szMethod, MHD_HTTP_METHOD_HEAD) != 0) {
    m_log.Refusal(szLog + " 405");
    return Queue(pConnection, MHD_HTTP_METHOD_NOT_ALLOWED, SimplePage("405 Method Not Allowed"));
  }
  const char* szAuthorization =
      MHD_lookup_connection_value(pConnection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  DigestHeader header;
  uint32_t nAddress = ClientAddress(pConnection);
  // Only a Digest answer is a guess at the password; a plain request is
  // every login's first step and costs nothing.
  if (header.Read(szAuthorization) && WaitForTurn(pConnection, nAddress, ppRequest)) {
    return MHD_YES;
  }
  return AnswerLogin(pConnection, *pPage, szMethod, szLog, header, nAddress);
}

int AdminServer::WaitForTurn(MHD_Connection* pConnection, uint32_t nAddress, void** ppRequest) {
  if (*ppRequest == &g_turnTaken) return 0;
  Clock::time_point now = Clock::now();
  Clock::time_point turn = m_throttle.TakeTurn(nAddress, now);
  if (turn <= now) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bStopping) return 0;
  *ppRequest = &g_turnTaken;
  // Suspended under the lock: the housekeeping thread, which resumes it,
  // finds it only once it is suspended.
  MHD_suspend_connection(pConnection);
  m_waiting.emplace(turn, pConnection);
  m_wake.notify_one();
  return 1;
}

int AdminServer::AnswerLogin(MHD_Connection* pConnection, const Page& page, const char* szMethod,
                             const std::string& szLog, const DigestHeader& header,
                             uint32_t nAddress) {
  const PasswordStore& store = *page.pStore;
  char* szGiven = MHD_digest_auth_get_username(pConnection);
  std::string szUser = szGiven ? szGiven : "";
  if (szGiven) MHD_free(szGiven);
  std::string szUserLog = szUser.empty() ? "" : " " + Printable(szUser.c_str());

  enum { kNone, kRight, kStale, kWrong } outcome = szGiven ? kWrong : kNone;
  const char* szWhy = "";
  std::string szUri;
  if (szGiven && store.IsUsable() && szUser == store.User()) {
    // A count of zero would make the daemon start the nonce's record afresh
    // and take the login, as often as it is replayed.
    if (!header.NonceCountIsValid()) {
      szWhy = " (bad nonce count)";
    } else {
      int nCheck =
          MHD_digest_auth_check_digest2(pConnection, store.Realm().c_str(), store.User().c_str(),
                                        store.Digest(), 16, kNonceTimeout, MHD_DIGEST_ALG_MD5);
      if (nCheck == MHD_YES) {
        std::string szNonce, szCnonce, szCount;
        header.Find("nonce", &szNonce);
        header.Find("cnonce", &szCnonce);
        header.Find("nc", &szCount);
        // The daemon's own record of used counts lets some repeats through.
        // A repeat carries the right answer: it gets the same stale=true
        // that sends a real client to a fresh nonce.
        outcome =
            m_replays.Take(szNonce, szCnonce, strtoull(szCount.c_str(), nullptr, 16), Clock::now())
                ? kRight
                : kStale;
      } else if (header.ResponseMatches(store.Digest(), szMethod) && header.Find("uri", &szUri) &&
                 szUri.substr(0, szUri.find('?')) == page.szPath) {
        // The right password for this page on a nonce the daemon does not
        // take (expired, or its count already used: clients challenged in
        // the same second get the same nonce). stale=true makes the client
        // retry with the new nonce at once instead of taking the answer as a
        // refusal. An answer made for another page would get the same
        // refusal again after every retry: it is a plain refusal.
        outcome = kStale;
      }
    }
  }

  if (outcome == kRight) {
    m_log.Routine(szLog + " 200" + szUserLog);
    std::string szLine = m_throttle.Succeeded(nAddress);
    if (!szLine.empty()) m_log.Note(szLine);
    return Queue(pConnection, MHD_HTTP_OK, PageText(page));
  }
  if (outcome == kWrong) {
    m_log.Refusal(szLog + " 401" + szUserLog + szWhy);
    std::string szLine = m_throttle.Failed(nAddress, Clock::now());
    if (!szLine.empty()) m_log.Note(szLine);
  } else {
    m_log.Routine(szLog + " 401" + szUserLog + (outcome == kStale ? " (stale nonce)" : ""));
  }
  MHD_Response* pResponse = NewResponse(SimplePage("401 Unauthorized"));
  if (!pResponse) return MHD_NO;
  MHD_Result r = MHD_queue_auth_fail_response2(
      pConnection, store.Realm().c_str(), m_szOpaque.c_str(), pResponse,
      outcome == kStale ? MHD_YES : MHD_NO, MHD_DIGEST_ALG_MD5);
  MHD_destroy_response(pResponse);
  return r;
}
