// ServerConfig: the settings of the sample server, read from its config file.
//
// The file holds "Name=Value" lines (no blanks around '='); empty lines and
// lines starting with '#' are skipped, values run to the end of the line
// (CR and LF stripped), unknown keys are ignored with a warning. Load prints
// every warning and error on standard error, each line starting with
// "medserver: ". Not thread-safe while loading; read-only afterwards.
#ifndef EXAMPLE_MEDSERVER_SERVERCONFIG_H_
#define EXAMPLE_MEDSERVER_SERVERCONFIG_H_

#include <cstdio>
#include <string>

class ServerConfig {
 public:
  ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  ~ServerConfig();

  // Reads szPath. Returns 0 when the file was read and holds every required
  // key (AdminPort, AdminRealm, AdminUserID) with usable values, -1 after
  // printing why not (file missing or unreadable, a line without '=', a
  // required key missing or empty, a port or bind address that is not valid).
  // InstallPath defaults to the directory holding the file; a relative one is
  // taken from there too.
  int Load(const char* szPath);

  // The path given to Load.
  const std::string& ConfigPath() const { return m_szConfigPath; }

  const std::string& ServerName() const { return m_szServerName; }
  const std::string& InstallPath() const { return m_szInstallPath; }
  // An IPv4 or IPv6 address.
  const std::string& BindAddress() const { return m_szBindAddress; }
  int AdminPort() const { return m_nAdminPort; }
  // BindAddress:AdminPort as a URL names it: "127.0.0.1:8080", "[::1]:8080".
  std::string AdminAddress() const;
  // The other service ports; 0 when the file does not name them.
  int HTTPPort() const { return m_nHTTPPort; }
  int RTSPPort() const { return m_nRTSPPort; }
  int MonitorPort() const { return m_nMonitorPort; }
  int MMSPort() const { return m_nMMSPort; }
  const std::string& AdminRealm() const { return m_szAdminRealm; }
  // Empty when the file does not name them: the page they guard is then not
  // served.
  const std::string& EncoderRealm() const { return m_szEncoderRealm; }
  const std::string& ContentRealm() const { return m_szContentRealm; }
  const std::string& MonitorRealm() const { return m_szMonitorRealm; }
  const std::string& LoggingStyle() const { return m_szLoggingStyle; }
  const std::string& AdminUserID() const { return m_szAdminUserID; }
  // "encoder" and "monitor" when the file does not name them.
  const std::string& EncoderUserID() const { return m_szEncoderUserID; }
  const std::string& MonitorUserID() const { return m_szMonitorUserID; }
  // How long a kept-alive connection may wait for its next request, in
  // seconds (KeepAliveTimeout, 1-3600); kDefaultKeepAliveSeconds when the
  // file does not name it.
  static constexpr int kDefaultKeepAliveSeconds = 75;
  int KeepAliveSeconds() const { return m_nKeepAliveSeconds; }
  // The address of a reverse proxy in front of the server (TrustedProxy, an
  // IPv4 or IPv6 address); "" when the file names none.
  const std::string& TrustedProxy() const { return m_szTrustedProxy; }

 private:
  // Stores one Name=Value pair; returns -1 after printing why the value is
  // not usable. nLine is the line number for messages.
  int SetItem(const std::string& szName, const std::string& szValue, int nLine);
  // Reads every line of pFile (szPath in messages) through SetItem and
  // marks in bSeen which of the required keys came. Returns 0, -1 after a
  // bad line (the others are still read), or -2 when the file could not be
  // read to its end.
  int ReadLines(FILE* pFile, const char* szPath, bool bSeen[3]);
  // Says which required key is missing or empty (-1), fills the defaults of
  // the names left empty and makes InstallPath absolute.
  int Complete(const char* szPath, const bool bSeen[3]);

  std::string m_szConfigPath;
  std::string m_szServerName;
  std::string m_szInstallPath;
  std::string m_szBindAddress;
  int m_nAdminPort;
  int m_nHTTPPort;
  int m_nRTSPPort;
  int m_nMonitorPort;
  int m_nMMSPort;
  std::string m_szAdminRealm;
  std::string m_szEncoderRealm;
  std::string m_szContentRealm;
  std::string m_szMonitorRealm;
  std::string m_szLoggingStyle;
  std::string m_szAdminUserID;
  std::string m_szEncoderUserID;
  std::string m_szMonitorUserID;
  int m_nKeepAliveSeconds;
  std::string m_szTrustedProxy;
};

#endif  // EXAMPLE_MEDSERVER_SERVERCONFIG_H_
