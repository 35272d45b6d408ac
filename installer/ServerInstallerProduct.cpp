// The product an installer names and the services it declares, the server
// config file's name, the port rules over the whole table and the faults of
// the command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"
#include "version/ServerVersion.h"

void ServerInstaller::SetProduct(const char* szName, const char* szVersion, const char* szHelp) {
  if (szName != nullptr && szName[0] != '\0' && szVersion != nullptr) {
    m_szProductName = szName;
    m_szProductVersion = szVersion;
  }
  m_szProductHelp = szHelp != nullptr ? szHelp : "";
  m_szProductBanner.clear();
}

const char* ServerInstaller::ProductBanner() {
  if (m_szProductName.empty()) return VersionBanner();
  if (m_szProductBanner.empty()) {
    m_szProductBanner = "\n" + m_szProductName + " (" + m_szProductVersion + ") Installer";
  }
  return m_szProductBanner.c_str();
}

const char* ServerInstaller::ProductName() const {
  return m_szProductName.empty() ? ServerVersion::ProductName() : m_szProductName.c_str();
}

const char* ServerInstaller::ProductVersion() const {
  return m_szProductName.empty() ? ServerVersion::VersionString() : m_szProductVersion.c_str();
}

int ServerInstaller::DeclareService(const char* szName, int nDefaultPort, const char* szCfgKey) {
  // The table's entries point into the declared names once Init has run.
  if (m_pPorts != nullptr) return -1;
  if (szName == nullptr || szName[0] == '\0' || szCfgKey == nullptr || szCfgKey[0] == '\0')
    return -1;
  if (nDefaultPort != kRandomPort && (nDefaultPort < 1 || nDefaultPort > 65535)) return -1;
  m_services.push_back(DeclaredService{szName, nDefaultPort, szCfgKey});
  return 0;
}

int ServerInstaller::SetConfigFileName(const char* szName) {
  if (szName == nullptr || szName[0] == '\0' || strcmp(szName, ".") == 0 ||
      strcmp(szName, "..") == 0 || strchr(szName, '/') != nullptr) {
    return -1;
  }
  m_szConfigFileName = szName;
  if (m_szConfigFile != nullptr) {
    delete[] m_szConfigFile;
    m_szConfigFile = NewText("%s", szName);
  }
  return 0;
}

int ServerInstaller::CheckServicePorts() {
  for (int i = 0; i < m_nPorts; ++i) {
    const int nPort = m_pPorts[i].nPort;
    const char* szHolder = nullptr;
    std::string why;
    if (nPort < 1 || nPort > 65535) {
      why = std::to_string(nPort) + " is not a port number from 1 to 65535";
    } else if (CheckDupePort(nPort, i, szHolder)) {
      why = std::string("it is already given to the ") +
            (szHolder != nullptr ? szHolder : "another") + " service";
    } else if (PortInUse(nPort)) {
      why = "another program on this machine is using it";
    }
    if (!why.empty()) {
      if (m_pConsoleUI != nullptr) {
        m_pConsoleUI->ShowErrorMessage("ERROR: the %s port %d cannot be used: %s.\n",
                                       m_pPorts[i].szName != nullptr ? m_pPorts[i].szName : "",
                                       nPort, why.c_str());
      }
      return -1;
    }
    SetInstPort(i, nPort);
  }
  return 0;
}

const char* ServerInstaller::CommandLineFault() const {
  return m_szCmdLineFault.empty() ? nullptr : m_szCmdLineFault.c_str();
}

void ServerInstaller::NoteFault(const std::string& szFault) {
  if (m_szCmdLineFault.empty()) m_szCmdLineFault = szFault;
}
