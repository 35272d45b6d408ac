#include "tests/support/DigestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "credentials/md5.h"

namespace orvex_test {

namespace {

// MD5 gives 32 hex digits, plus the NUL.
std::string Md5Hex(const std::string& text) {
  char hex[33];
  OV_MD5Data(hex, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
  return hex;
}

}  // namespace

// The leading line break ties the name to the start of a header line, so a longer name that ends
// the same way does not match. The case must match as well.
std::string HeaderValue(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ":";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  while (at < head.size() && head[at] == ' ') ++at;
  // The last header has no line break after it, because Read cuts the head before the blank line.
  // The search then gives npos, and substr stops at the end of the string.
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string ChallengeParam(const std::string& head, const std::string& name) {
  std::string value = HeaderValue(head, "WWW-Authenticate");
  for (size_t at = 0; (at = value.find(name + "=", at)) != std::string::npos; at += name.size()) {
    // A name counts only at the start or after a blank or comma, so looking for "nonce" passes
    // over "cnonce=".
    if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ',') continue;
    size_t start = at + name.size() + 1;
    if (start < value.size() && value[start] == '"') {
      // A quoted value runs to the next quote, so commas inside it are kept; an unquoted one ends
      // at the comma.
      return value.substr(start + 1, value.find('"', start + 1) - start - 1);
    }
    return value.substr(start, value.find(',', start) - start);
  }
  return "";
}

// Computes the response for qop=auth as the MD5 of HA1, nonce, count, cnonce, "auth" and HA2,
// joined by colons. The server repeats the sum from the header's fields, so the hash and the
// header must use the same text, including the count as eight hex digits: 10 is sent as 0000000a.
std::string DigestAuthorization(const std::string& user, const std::string& realm,
                                const std::string& password, const std::string& method,
                                const std::string& uri, const std::string& nonce, unsigned long nc,
                                const std::string& cnonce, const std::string& opaque) {
  char count[16];
  snprintf(count, sizeof count, "%08lx", nc);
  std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
  std::string ha2 = Md5Hex(method + ":" + uri);
  std::string response = Md5Hex(ha1 + ":" + nonce + ":" + count + ":" + cnonce + ":auth:" + ha2);
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", algorithm=MD5, response=\"" + response + "\", opaque=\"" +
         opaque + "\", qop=auth, nc=" + count + ", cnonce=\"" + cnonce + "\"";
}

DigestClient::DigestClient(const std::string& host, int port, const std::string& source)
    : host_(host), port_(port), source_(source) {
  // Mixing in the object's address gives clients made at the same clock reading different seeds.
  cnonce_seed_ =
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<uintptr_t>(this);
}

DigestClient::~DigestClient() { Disconnect(); }

void DigestClient::Disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Leftover bytes come from the old connection and would be taken for the start of the next
  // reply.
  pending_.clear();
}

int DigestClient::Connect() {
  Disconnect();
  // A colon occurs in IPv6 addresses but not in IPv4 ones or their ports here, which are held
  // apart.
  const bool v6 = host_.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return -1;
  // A silent server makes a read or write fail after 30 seconds instead of hanging the test.
  struct timeval tv = {30, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    struct sockaddr_in6 addr;
    memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET6, host_.c_str(), &addr.sin6_addr);
    rc = connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } else {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // The port is still zero at the bind, so the system picks a local one; the server's port and
    // address go into the same structure only afterwards. The source applies to IPv4 alone.
    if (!source_.empty()) {
      inet_pton(AF_INET, source_.c_str(), &addr.sin_addr);
      if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        Disconnect();
        return -1;
      }
    }
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
    rc = connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    Disconnect();
    return -1;
  }
  ++connections_;
  return 0;
}

// Returns the status, 0 when the connection ended before any byte of a reply, or -1 when it broke
// off within the head.
int DigestClient::Read(const std::string& method, HttpReply* reply) {
  *reply = HttpReply();
  std::string& in = pending_;
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      bool nothing = in.empty();
      Disconnect();
      return nothing ? 0 : -1;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  reply->head = in.substr(0, end);
  in.erase(0, end + 4);
  // In "HTTP/1.1 401 Unauthorized" the number after the first blank is read, and atoi stops at the
  // next one.
  reply->status = atoi(reply->head.c_str() + reply->head.find(' ') + 1);
  std::string length = HeaderValue(reply->head, "Content-Length");
  // A HEAD reply may announce a length but carries no body, so waiting for one would last until
  // the timeout. Without a length the body is taken as empty.
  size_t want = method == "HEAD" || length.empty() ? 0 : strtoul(length.c_str(), nullptr, 10);
  while (in.size() < want) {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  reply->body = in.substr(0, want);
  in.erase(0, want);
  // This must follow the removal of the body, since Disconnect empties the buffer that in refers
  // to.
  if (strcasecmp(HeaderValue(reply->head, "Connection").c_str(), "close") == 0) Disconnect();
  return reply->status;
}

// Returns the status, or 0 with an emptied reply when no answer came. The extra text must be empty
// or whole header lines, each with its line break, because the one added after it ends the head.
int DigestClient::Send(const std::string& method, const std::string& target,
                       const std::string& extra, HttpReply* reply, const std::string& body) {
  // An IPv6 address needs brackets to set it off from the port: "::1" with port 8080 becomes
  // "[::1]:8080".
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port_) + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += extra + "\r\n" + body;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = fd_ >= 0;
    if (!reused && Connect() != 0) break;
    // Counts attempts, so one call can add two.
    ++requests_;
    // MSG_NOSIGNAL turns a write to a closed connection into an error rather than a SIGPIPE.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()) &&
        Read(method, reply) > 0) {
      return reply->status;
    }
    Disconnect();
    // A kept-alive connection may have been closed by the server just as the
    // request went out: once more on a new one, as clients do.
    if (!reused) break;
  }
  *reply = HttpReply();
  return 0;
}

int DigestClient::SendRaw(const std::string& request, HttpReply* reply, const std::string& method) {
  *reply = HttpReply();
  if (fd_ < 0 && Connect() != 0) return 0;
  ++requests_;
  if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()) ||
      Read(method, reply) <= 0) {
    Disconnect();
    *reply = HttpReply();
    return 0;
  }
  return reply->status;
}

int DigestClient::Login(const std::string& target, const std::string& user,
                        const std::string& password, HttpReply* reply, bool fresh_challenge,
                        const std::string& method) {
  if (fresh_challenge) nonce_.clear();
  int status = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string extra;
    if (!nonce_.empty()) {
      char cnonce[24];
      snprintf(cnonce, sizeof cnonce, "%016lx", ++cnonce_seed_ * 2654435761ul);
      last_authorization_ = DigestAuthorization(user, realm_, password, method, target, nonce_,
                                                ++nc_, cnonce, opaque_);
      extra = "Authorization: " + last_authorization_ + "\r\n";
    }
    status = Send(method, target, login_headers_ + extra, reply);
    if (status != 401) return status;
    std::string nonce = ChallengeParam(reply->head, "nonce");
    bool stale = ChallengeParam(reply->head, "stale") == "true";
    if (stale) ++stale_;
    if (nonce.empty() || (!extra.empty() && !stale)) return status;
    nonce_ = nonce;
    realm_ = ChallengeParam(reply->head, "realm");
    opaque_ = ChallengeParam(reply->head, "opaque");
    nc_ = 0;
  }
  return status;
}

}  // namespace orvex_test
