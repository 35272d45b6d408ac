// DigestHeader: the parameters of a request's "Authorization: Digest ..."
// header, read as RFC 7235 and RFC 7616 write them: the scheme and the
// parameter names in any case, blanks and tabs around '=' and ',', empty list
// elements skipped; a value is a quoted-string (a backslash taking the next
// character as it is, RFC 9110's quoted-pair) or a run of characters up to
// the next blank, tab or ','. The first parameter of a name counts. A plain
// record: it keeps a copy of the parameters.
#ifndef EXAMPLE_MEDSERVER_DIGESTHEADER_H_
#define EXAMPLE_MEDSERVER_DIGESTHEADER_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

class DigestHeader {
 public:
  DigestHeader();
  DigestHeader(const DigestHeader&) = delete;
  DigestHeader& operator=(const DigestHeader&) = delete;
  ~DigestHeader();

  // Takes the whole value of an Authorization header (null: none). Returns 1
  // when it is a well-formed Digest one (the scheme, then parameters or
  // nothing), 0 when there is none or it is of another scheme, -1 when it is
  // a Digest one that is malformed (a quoted-string without its closing
  // '"', a parameter without '=' or without a value, text between a value and
  // the next ','): the request is then a bad one. After 0 or -1 no parameter
  // is found.
  int Read(const char* szHeader);

  // 1 when the parameter is present (its name in any case), and its value in
  // *pszValue; else 0.
  int Find(const char* szName, std::string* pszValue) const;

  // 1 when the algorithm parameter is absent or MD5 (in any case), the only
  // one this server computes; else 0.
  int AlgorithmIsMd5() const;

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
  // Reads the parameter list at p into m_params; 0, or -1 when malformed.
  int ReadParams(const char* p);

  std::vector<std::pair<std::string, std::string>> m_params;  // name, value
};

#endif  // EXAMPLE_MEDSERVER_DIGESTHEADER_H_
