/*
 * Turns a config file of Name=Value lines into settings, with defaults for what the file leaves
 * out. Load drives it: ReadLines splits each line and hands the pair to SetItem, which picks the
 * member by key and checks ports, the timeout and addresses; Complete then looks for required keys
 * and fills in empty names and the install path. A bad line does not stop the reading, so one run
 * reports as many mistakes as it can. The members are written directly while reading, so after a
 * failed Load they may hold a mix of defaults and file values.
 */
#include "example/medserver/ServerConfig.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Accepts only plain decimal digits from 1 to 65535: a sign, a blank or a
// trailing letter is a typing error the administrator should hear about.
int ParsePort(const std::string& szText, int* pnPort) {
  // Five digits at most keep n within 99999, so the sum below cannot overflow.
  if (szText.empty() || szText.size() > 5) return -1;
  int n = 0;
  for (char c : szText) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  // "0" and "70000" pass the digit check and are refused here. *pnPort is written only on success,
  // so a refused value leaves the previous one in place.
  if (n < 1 || n > 65535) return -1;
  *pnPort = n;
  return 0;
}

// ParsePort for the value of key szKey on line nLine of szPath; says on
// stderr why a value is refused.
int ReadPort(const char* szPath, int nLine, const char* szKey, const std::string& szValue,
             int* pnPort) {
  if (ParsePort(szValue, pnPort) != 0) {
    if (szValue.empty()) {
      fprintf(stderr, "medserver: %s:%d: %s has no value\n", szPath, nLine, szKey);
    } else {
      fprintf(stderr, "medserver: %s:%d: bad port value for %s: \"%s\" (expected 1-65535)\n",
              szPath, nLine, szKey, szValue.c_str());
    }
    return -1;
  }
  return 0;
}

// "/opt/med/a.cfg" gives "/opt/med", "/a.cfg" gives "/", and a bare "a.cfg" gives ".".
std::string DirectoryOf(const std::string& szPath) {
  size_t nSlash = szPath.rfind('/');
  if (nSlash == std::string::npos) return ".";
  if (nSlash == 0) return "/";
  return szPath.substr(0, nSlash);
}

}  // namespace

ServerConfig::ServerConfig()
    : m_szServerName("OrvexServer"),
      m_szBindAddress("127.0.0.1"),
      m_nAdminPort(0),
      m_nHTTPPort(0),
      m_nRTSPPort(0),
      m_nMonitorPort(0),
      m_nMMSPort(0),
      m_szEncoderUserID("encoder"),
      m_szMonitorUserID("monitor"),
      m_nKeepAliveSeconds(kDefaultKeepAliveSeconds) {}

ServerConfig::~ServerConfig() = default;

int ServerConfig::Load(const char* szPath) {
  // Set before anything is parsed: SetItem names this path in its messages and Complete derives
  // the base directory from it.
  m_szConfigPath = szPath;
  FILE* pFile = fopen(szPath, "r");
  if (!pFile) {
    fprintf(stderr, "medserver: cannot read config file %s (%s)\n", szPath, strerror(errno));
    return -1;
  }
  bool bSeen[3] = {false, false, false};  // AdminPort, AdminRealm, AdminUserID
  const int nRead = ReadLines(pFile, szPath, bSeen);
  fclose(pFile);
  // After a broken read, a key that seems missing may just not have been reached, so Complete is
  // skipped. After a bad line (-1) it still runs, to report missing keys in the same go.
  if (nRead == -2) return -1;
  const int nComplete = Complete(szPath, bSeen);
  return nRead == 0 && nComplete == 0 ? 0 : -1;
}

int ServerConfig::ReadLines(FILE* pFile, const char* szPath, bool bSeen[3]) {
  int nResult = 0;
  int nLine = 0;
  char* szBuf = nullptr;
  size_t nCap = 0;
  ssize_t nLen;
  errno = 0;
  while ((nLen = getline(&szBuf, &nCap, pFile)) >= 0) {
    ++nLine;
    std::string szLine(szBuf, static_cast<size_t>(nLen));
    while (!szLine.empty() && (szLine.back() == '\n' || szLine.back() == '\r')) szLine.pop_back();
    if (szLine.empty() || szLine[0] == '#') continue;
    // Only the first '=' splits, so "ServerName=a=b" stores "a=b". A line starting with '=' has no
    // name and is refused.
    size_t nEq = szLine.find('=');
    if (nEq == std::string::npos || nEq == 0) {
      fprintf(stderr, "medserver: %s:%d: not a Name=Value line: %s\n", szPath, nLine,
              szLine.c_str());
      nResult = -1;
      continue;
    }
    std::string szName = szLine.substr(0, nEq);
    // Marked before the value is checked, so a key with a bad value is not reported as missing
    // too.
    if (szName == "AdminPort") bSeen[0] = true;
    if (szName == "AdminRealm") bSeen[1] = true;
    if (szName == "AdminUserID") bSeen[2] = true;
    if (SetItem(szName, szLine.substr(nEq + 1), nLine) != 0) nResult = -1;
  }
  // Saved at once, because free and fprintf may change errno. getline returns -1 both at the end
  // of the file and on an error; ferror tells them apart.
  const int nReadErrno = errno;
  const bool bReadFailed = ferror(pFile) != 0;
  free(szBuf);
  if (bReadFailed) {
    fprintf(stderr, "medserver: cannot read config file %s (%s)\n", szPath,
            strerror(nReadErrno ? nReadErrno : EIO));
    return -2;
  }
  return nResult;
}

int ServerConfig::Complete(const char* szPath, const bool bSeen[3]) {
  int nResult = 0;
  static const char* const kRequired[3] = {"AdminPort", "AdminRealm", "AdminUserID"};
  // AdminPort has no text to test here: ReadPort has already refused an empty one.
  const std::string* pValues[3] = {nullptr, &m_szAdminRealm, &m_szAdminUserID};
  for (int i = 0; i < 3; ++i) {
    if (!bSeen[i]) {
      fprintf(stderr, "medserver: %s: required key %s is missing\n", szPath, kRequired[i]);
      nResult = -1;
    } else if (pValues[i] && pValues[i]->empty()) {
      fprintf(stderr, "medserver: %s: required key %s has no value\n", szPath, kRequired[i]);
      nResult = -1;
    }
  }

  // Empty names fall back to the defaults, so that a page is never guarded by
  // an empty user name.
  if (m_szServerName.empty()) m_szServerName = "OrvexServer";
  if (m_szEncoderUserID.empty()) m_szEncoderUserID = "encoder";
  if (m_szMonitorUserID.empty()) m_szMonitorUserID = "monitor";

  std::string szBase = DirectoryOf(m_szConfigPath);
  if (m_szInstallPath.empty()) {
    m_szInstallPath = szBase;
  } else if (m_szInstallPath[0] != '/') {
    m_szInstallPath = szBase + "/" + m_szInstallPath;
  }
  return nResult;
}

std::string ServerConfig::AdminAddress() const {
  // Only IPv6 addresses contain a colon; the brackets keep theirs apart from the one before the
  // port.
  const bool bIPv6 = m_szBindAddress.find(':') != std::string::npos;
  return (bIPv6 ? "[" + m_szBindAddress + "]" : m_szBindAddress) + ":" +
         std::to_string(m_nAdminPort);
}

// A key that comes twice keeps its last accepted value, since each call simply overwrites the
// member.
int ServerConfig::SetItem(const std::string& szName, const std::string& szValue, int nLine) {
  const char* szPath = m_szConfigPath.c_str();
  struct PortKey {
    const char* szName;
    int* pnPort;
  } const kPorts[] = {{"AdminPort", &m_nAdminPort},
                      {"HTTPPort", &m_nHTTPPort},
                      {"RTSPPort", &m_nRTSPPort},
                      {"MonitorPort", &m_nMonitorPort},
                      {"MMSPort", &m_nMMSPort}};
  for (const PortKey& k : kPorts) {
    if (szName != k.szName) continue;
    return ReadPort(szPath, nLine, k.szName, szValue, k.pnPort);
  }

  if (szName == "KeepAliveTimeout") {
    int nSeconds = 0;
    // ParsePort serves as the strict digit check, and the tighter upper limit is added here:
    // "3600" passes, "3601" and "0" do not.
    if (ParsePort(szValue, &nSeconds) != 0 || nSeconds > 3600) {
      fprintf(stderr, "medserver: %s:%d: bad KeepAliveTimeout \"%s\" (expected 1-3600 seconds)\n",
              szPath, nLine, szValue.c_str());
      return -1;
    }
    m_nKeepAliveSeconds = nSeconds;
    return 0;
  }

  if (szName == "BindAddress" || szName == "TrustedProxy") {
    // Large enough for either address family. The parsed bytes are dropped, as only the text is
    // kept.
    struct in6_addr addr;
    if (inet_pton(AF_INET, szValue.c_str(), &addr) != 1 &&
        inet_pton(AF_INET6, szValue.c_str(), &addr) != 1) {
      fprintf(stderr, "medserver: %s:%d: bad %s \"%s\" (expected an IPv4 or IPv6 address)\n",
              szPath, nLine, szName.c_str(), szValue.c_str());
      return -1;
    }
    (szName == "BindAddress" ? m_szBindAddress : m_szTrustedProxy) = szValue;
    return 0;
  }

  struct TextKey {
    const char* szName;
    std::string* pszValue;
  } const kTexts[] = {{"ServerName", &m_szServerName},       {"InstallPath", &m_szInstallPath},
                      {"AdminRealm", &m_szAdminRealm},       {"EncoderRealm", &m_szEncoderRealm},
                      {"ContentRealm", &m_szContentRealm},   {"MonitorRealm", &m_szMonitorRealm},
                      {"LoggingStyle", &m_szLoggingStyle},   {"AdminUserID", &m_szAdminUserID},
                      {"EncoderUserID", &m_szEncoderUserID}, {"MonitorUserID", &m_szMonitorUserID}};
  // Texts are stored unchecked, even empty ones; Complete deals with those that must not stay
  // empty.
  for (const TextKey& k : kTexts) {
    if (szName == k.szName) {
      *k.pszValue = szValue;
      return 0;
    }
  }
  fprintf(stderr, "medserver: %s:%d: warning: unknown key \"%s\" ignored\n", szPath, nLine,
          szName.c_str());
  // An unknown key does not make Load fail.
  return 0;
}
