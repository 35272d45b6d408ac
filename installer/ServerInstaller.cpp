#include "installer/ServerInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/ConsoleUI.h"
#include "sys/ShellWord.h"
#include "sys/Subprocess.h"
#include "version/PackageInfo.h"
#include "version/ServerVersion.h"

namespace {

const int kHostNameSize = 1024;  // the host-name buffer handed out
const int kCommandSize = 4096;   // the clean-up commands

}  // namespace

ServerInstaller::ServerInstaller()
    : m_pPorts(nullptr),
      m_szAdminUserID(nullptr),
      m_szAdminPassword(nullptr),
      m_szAdminRealm(nullptr),
      m_szEncoderUserID(nullptr),
      m_szEncoderPassword(nullptr),
      m_szEncoderRealm(nullptr),
      m_szContentRealm(nullptr),
      m_szServerName(nullptr),
      m_szMonitorPassword(nullptr),
      m_szConfigFile(nullptr),
      m_szDefaultConfigFile(nullptr),
      m_szInstallerConfigFile(nullptr),
      m_szLoggingStyle(nullptr),
      m_szHostName(nullptr),
      m_szInstallPath(nullptr),
      m_bNonInteractive(0),
      m_bSilent(0),
      m_bAcceptedEULA(0),
      m_bBackupOldFiles(1),
      m_bDebug(0),
      m_pConsoleUI(nullptr),
      m_nTreeResult(0),
      m_bAllowUnsafeInstallDir(0) {}

ServerInstaller::~ServerInstaller() {
  delete m_pConsoleUI;
  m_pConsoleUI = nullptr;
  delete[] m_pPorts;
  m_pPorts = nullptr;
  delete[] m_szConfigFile;
  m_szConfigFile = nullptr;
  delete[] m_szDefaultConfigFile;
  m_szDefaultConfigFile = nullptr;
}

void ServerInstaller::Init() {
  if (!m_services.empty()) {
    // The declared services are the whole table.
    m_nPorts = static_cast<int>(m_services.size());
    m_pPorts = new InstPort[m_nPorts]();
    for (int i = 0; i < m_nPorts; ++i) m_pPorts[i].szName = m_services[i].szName.c_str();
    m_pConsoleUI = new ConsoleUI();
    return;
  }
  m_pPorts = new InstPort[m_nPorts]();
  m_pPorts[kMonitorPort].szName = "Monitor";
  m_pPorts[kRtspPort].szName = "RTSP";
  m_pPorts[kHttpPort].szName = "HTTP";
  m_pPorts[kAdminPort].szName = "Admin";
  m_pConsoleUI = new ConsoleUI();
}

void ServerInstaller::SetDefaults() {
  if (GetLocalHostName(m_szHostName) == 1 && m_szHostName[0] != '\0') {
    m_szServerName = m_szHostName;
  } else {
    m_szServerName = "OrvexServer";
  }

  SetDefaultDir(m_szInstallPath);

  if (!m_services.empty()) {
    // Fixed ports first, so that no drawn port is one of them.
    for (int i = 0; i < m_nPorts; ++i) m_pPorts[i].nPort = m_services[i].nPort;
    for (int i = 0; i < m_nPorts; ++i) {
      if (m_services[i].nPort == kRandomPort) m_pPorts[i].nPort = RandomPort(10000, 30000);
    }
  } else {
    m_pPorts[kMonitorPort].nPort = 9090;
    m_pPorts[kRtspPort].nPort = 554;
    m_pPorts[kHttpPort].nPort = 80;
    // Entry 3 still holds 0 here, so the list of ports in use ends behind HTTP.
    m_pPorts[kAdminPort].nPort = RandomPort(10000, 30000);
    m_pPorts[kMonitorPort].bSet = 1;
  }

  m_szConfigFile = m_szConfigFileName.empty() ? NewText("%s.cfg", ServerVersion::ExecutableName())
                                              : NewText("%s", m_szConfigFileName.c_str());
  m_szDefaultConfigFile = NewText("%s.cfg", "default");

  m_szLoggingStyle = "5";

  size_t nRealm = strlen(m_szServerName) + 20;
  m_szAdminRealm = new char[nRealm];
  snprintf(m_szAdminRealm, nRealm, "%s.AdminRealm", m_szServerName);
  m_szEncoderRealm = new char[nRealm];
  snprintf(m_szEncoderRealm, nRealm, "%s.EncoderRealm", m_szServerName);
  m_szContentRealm = new char[nRealm];
  snprintf(m_szContentRealm, nRealm, "%s.ContentRealm", m_szServerName);
}

int ServerInstaller::GetLocalHostName(char*& szName) {
  szName = new char[kHostNameSize];
  szName[0] = '\0';
  int rc = gethostname(szName, kHostNameSize);
  // gethostname need not terminate a name that fills the buffer.
  szName[kHostNameSize - 1] = '\0';
  return rc == 0 ? 1 : 0;
}

void ServerInstaller::SetDefaultDir(char*& szDir) {
  char szCwd[4096];
  if (getcwd(szCwd, sizeof szCwd) == nullptr) {
    // Without a current directory there is no parent to offer; leave the
    // setting as it was (null by default), so that nothing later works on a
    // guessed directory. The installer then asks for one or takes "-d".
    if (m_pConsoleUI != nullptr && !m_bSilent) {
      m_pConsoleUI->ShowErrorMessage("Error reading the current directory (%s)\n", strerror(errno));
    }
    return;
  }
  char* pSlash = strrchr(szCwd, '/');
  if (pSlash != nullptr) *pSlash = '\0';
  szDir = NewText("%s", szCwd);
}

char* ServerInstaller::InstallDirFor(const char* szDir) {
  if (szDir == nullptr) return nullptr;
  std::string sDir(szDir);
  if (!sDir.empty() && sDir[0] != '/') {
    // The installer runs in the work directory, one level below the
    // directory the package was started from.
    std::string sStart = "..";
    char szCwd[4096];
    if (getcwd(szCwd, sizeof szCwd) != nullptr) {
      char* pSlash = strrchr(szCwd, '/');
      if (pSlash != nullptr) *pSlash = '\0';
      sStart = szCwd[0] == '\0' ? "" : szCwd;
    }
    sDir = sStart + "/" + sDir;
  }
  while (sDir.size() > 1 && sDir.back() == '/') sDir.pop_back();
  return NewText("%s", sDir.c_str());
}

void ServerInstaller::ResolveInstallPath() {
  char* szDir = InstallDirFor(m_szInstallPath);
  if (szDir == nullptr || strcmp(szDir, m_szInstallPath) == 0) {
    delete[] szDir;
    return;
  }
  m_szInstallPath = szDir;
}

int ServerInstaller::System(const char* szCmd) { return Subprocess::System(szCmd); }

void ServerInstaller::CleanUp(const char* szInstallDir) {
  static const char kNow[] = "(cd .. && rm -rf -- %s) 2>/dev/null";
  static const char kLater[] = "(cd .. && sleep 2 && rm -rf -- %s) >/dev/null 2>&1 &";

  // The setup program's path is one literal shell word, so that blanks,
  // quotes and other shell characters in the install directory cannot change
  // what gets removed; "--" keeps rm from taking a leading '-' for options.
  // An empty install directory is none: "/Bin/setup" is not the copy's.
  std::string sTargets = PackageInfo::WorkDirName();
  char* szDir = InstallDirFor(szInstallDir);
  if (szDir != nullptr && szDir[0] != '\0') {
    std::string sSetup = ShellWord::Quote(std::string(szDir) + "/Bin/setup");
    if (sizeof kLater + sTargets.size() + 1 + sSetup.size() < kCommandSize) {
      sTargets += " " + sSetup;
    } else if (m_pConsoleUI != nullptr && !m_bSilent) {
      // A command cut short could name some other file: leave the copied
      // setup program in place and say so.
      m_pConsoleUI->ShowErrorMessage(
          "\nInstall directory path too long: %s/Bin/setup not removed\n", szDir);
    }
  }
  delete[] szDir;

  char szCmd[kCommandSize];
  snprintf(szCmd, sizeof szCmd, kNow, sTargets.c_str());
  System(szCmd);

  struct stat st;
  if (stat((std::string("../") + PackageInfo::WorkDirName()).c_str(), &st) != 0) return;

  // Something kept the work directory (a process still running in it): try
  // once more after this process has ended. The shell that System starts
  // backgrounds the removal and returns at once, and is reaped; the
  // backgrounded subshell is the shell's child, not ours, and outlives the
  // installer on purpose.
  snprintf(szCmd, sizeof szCmd, kLater, sTargets.c_str());
  System(szCmd);
}

void ServerInstaller::CleanUpAndExit(int nStatus, ConsoleUI* pUI) {
  int bShow = !m_bSilent && pUI != nullptr;
  if (bShow) {
    pUI->ShowMessage("Cleaning up installation files...");
    pUI->FlushOutput();
    pUI->StartPrintingDots();
  }
  CleanUp(m_szInstallPath);
  if (bShow) {
    pUI->StopPrintingDots();
    pUI->ShowMessage("\nDone.\n\n");
  }
  exit(nStatus);
}

void ServerInstaller::Exit(int nStatus) {
  CleanUpAndExit(nStatus, m_pConsoleUI);
  exit(nStatus);  // an override that returned
}

char* ServerInstaller::NewText(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  int n = vsnprintf(nullptr, 0, szFormat, args);
  va_end(args);
  if (n < 0) n = 0;
  char* sz = new char[n + 1];
  va_start(args, szFormat);
  vsnprintf(sz, n + 1, szFormat, args);
  va_end(args);
  return sz;
}
