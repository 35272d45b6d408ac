#include "installer/ServerInstaller.h"

#include "console/ConsoleUI.h"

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
      m_pConsoleUI(nullptr) {}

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
  m_pPorts = new InstPort[m_nPorts]();
  m_pPorts[kMonitorPort].szName = "Monitor";
  m_pPorts[kRtspPort].szName = "RTSP";
  m_pPorts[kHttpPort].szName = "HTTP";
  m_pPorts[kAdminPort].szName = "Admin";
  m_pConsoleUI = new ConsoleUI();
}
