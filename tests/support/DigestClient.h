// An HTTP/1.1 client that logs in with HTTP Digest (MD5, qop "auth") the way
// browsers do, for tests and benchmarks of the sample server: it keeps its
// connection open from request to request, answers a challenge once and then
// reuses the nonce with a rising count, sending the login ahead; on 401 with
// stale=true it answers the new challenge at once. It counts what that took.
// Plain sockets, no library; one object per thread.
#ifndef TESTS_SUPPORT_DIGESTCLIENT_H_
#define TESTS_SUPPORT_DIGESTCLIENT_H_

#include <string>

namespace orvex_test {

struct HttpReply {
  int status = 0;    // 0: no answer (connection failed or closed early)
  std::string head;  // status line and header lines, CRLF-separated
  std::string body;
};

// The value of parameter name in the first WWW-Authenticate header of head,
// quoted or not (the quotes removed); "" when absent.
std::string ChallengeParam(const std::string& head, const std::string& name);

// The value of header name (case as sent) in head; "" when absent.
std::string HeaderValue(const std::string& head, const std::string& name);

// The Authorization header value of an MD5 qop=auth login (nc in 8 hex
// digits).
std::string DigestAuthorization(const std::string& user, const std::string& realm,
                                const std::string& password, const std::string& method,
                                const std::string& uri, const std::string& nonce, unsigned long nc,
                                const std::string& cnonce, const std::string& opaque);

class DigestClient {
 public:
  // A client of host ("127.0.0.1", "::1") at port; with source, its
  // connections come from that local IPv4 address.
  DigestClient(const std::string& host, int port, const std::string& source = "");
  DigestClient(const DigestClient&) = delete;
  DigestClient& operator=(const DigestClient&) = delete;
  ~DigestClient();

  // Sends one request as it stands (extra: further header lines, each
  // ending in CRLF; then body, with its Content-Length) on the open
  // connection, or a new one when there is none or the server had closed it
  // before answering; reads the answer into *pReply. Returns its status, 0
  // when there was none.
  int Send(const std::string& method, const std::string& target, const std::string& extra,
           HttpReply* pReply, const std::string& body = "");

  // Sends request (the whole request, head and body) as it stands on the
  // open connection, or a new one when there is none, and reads the answer
  // to a method request into *pReply; no second try on a connection the
  // server closed. Returns its status, 0 when there was none.
  int SendRaw(const std::string& request, HttpReply* pReply, const std::string& method = "GET");

  // GET of target (or another method) as user with password: with a nonce
  // from an earlier challenge it sends the login at once with the next
  // count; a challenge is answered (once, or once more when stale=true).
  // When bFreshChallenge, every call starts without a login, as a client
  // that keeps no nonce does. Returns the final status.
  int Login(const std::string& target, const std::string& user, const std::string& password,
            HttpReply* pReply, bool bFreshChallenge = false, const std::string& method = "GET");

  // Header lines (each ending in CRLF) that every later Login sends with
  // each of its requests, e.g. a Cookie line.
  void set_login_headers(const std::string& headers) { login_headers_ = headers; }

  // Forgets the nonce: the next Login starts with a challenge.
  void ForgetNonce() { nonce_.clear(); }
  // Closes the connection, if open.
  void Disconnect();

  // The Authorization value the last login sent, for replaying it.
  const std::string& last_authorization() const { return last_authorization_; }
  int connections() const { return connections_; }  // connections opened so far
  int requests() const { return requests_; }        // requests sent so far
  int stale() const { return stale_; }              // 401s with stale=true seen

 private:
  int Connect();
  // Reads one reply; 0 when the connection closed before any byte came.
  int Read(const std::string& method, HttpReply* pReply);

  std::string host_;
  int port_;
  std::string source_;
  int fd_ = -1;
  std::string pending_;  // bytes read past the last reply
  std::string realm_, nonce_, opaque_;
  unsigned long nc_ = 0;
  unsigned long cnonce_seed_ = 0;
  std::string last_authorization_;
  std::string login_headers_;
  int connections_ = 0;
  int requests_ = 0;
  int stale_ = 0;
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_DIGESTCLIENT_H_
