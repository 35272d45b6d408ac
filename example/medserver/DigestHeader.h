// DigestHeader: the parameters of a request's "Authorization: Digest ..."
// header. The first parameter of a name counts; a quoted value runs to the
// closing '"', a backslash taking the next character as it is (RFC 9110's
// quoted-pair), an unquoted one to the next ','. A plain record: it keeps a
// copy of the header text.
#ifndef EXAMPLE_MEDSERVER_DIGESTHEADER_H_
#define EXAMPLE_MEDSERVER_DIGESTHEADER_H_

#include <stdint.h>

#include <string>

class DigestHeader {
 public:
  DigestHeader();
  DigestHeader(const DigestHeader&) = delete;
  DigestHeader& operator=(const DigestHeader&) = delete;
  ~DigestHeader();

  // Takes the whole value of an Authorization header (null: none). Returns 1
  // when it is a Digest one ("Digest " and parameters), else 0.
  int Read(const char* szHeader);

  // 1 when the parameter is present, and its value in *pszValue; else 0.
  int Find(const char* szName, std::string* pszValue) const;

  // 1 when the nonce count is exactly eight hexadecimal digits and not zero
  // (counts start at 1), else 0.
  int NonceCountIsValid() const;

  // 1 when the response parameter is the MD5 "auth" response (or the one
  // without qop, when qop is empty) for a user whose H(A1) is aHA1 and a
  // request of szMethod, computed from the nonce, nc, cnonce, qop and uri
  // the header names; else 0. Says nothing about whether the nonce is
  // current or was used before.
  int ResponseMatches(const uint8_t aHA1[16], const char* szMethod) const;

 private:
  std::string m_szParams;  // the text after "Digest "
  bool m_bDigest;
};

#endif  // EXAMPLE_MEDSERVER_DIGESTHEADER_H_
