#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"

namespace {

const int kLineSize = 1024;  // one read of the config file; longer lines come in pieces

// The number at the start of sz, as atoi reads it, held within int's range.
int ToInt(const char* sz) {
  long n = strtol(sz, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// The entry of pItems whose name equals the nKey bytes at szKey, ignoring
// case; null when none does.
const ServerInstaller::InstCfgItem* FindItem(const ServerInstaller::InstCfgItem* pItems,
                                             const char* szKey, size_t nKey) {
  if (pItems == nullptr) return nullptr;
  for (const ServerInstaller::InstCfgItem* p = pItems; p->szName != nullptr; ++p) {
    if (strlen(p->szName) == nKey && strncasecmp(p->szName, szKey, nKey) == 0) return p;
  }
  return nullptr;
}

// szPath opened for reading when it is a regular file; else null with errno
// set: a directory would read as an empty file, a device or a FIFO could
// block the installer or never end. The open itself does not wait for a
// FIFO's writer nor take a terminal.
FILE* OpenRegularFile(const char* szPath) {
  int fd = open(szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int nErr = 0;
  if (fstat(fd, &st) != 0) {
    nErr = errno;
  } else if (!S_ISREG(st.st_mode)) {
    nErr = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    nErr = errno;
  }
  FILE* pFile = nErr == 0 ? fdopen(fd, "r") : nullptr;
  if (pFile == nullptr) {
    if (nErr == 0) nErr = errno;
    close(fd);
    errno = nErr;
  }
  return pFile;
}

}  // namespace

int ServerInstaller::ReadInstallerConfigItems(const char* szPath, const InstCfgItem* pItems,
                                              ConsoleUI* pUI) {
  FILE* pFile = OpenRegularFile(szPath);
  if (pFile == nullptr) return -1;

  char szLine[kLineSize];
  while (fgets(szLine, sizeof szLine, pFile) != nullptr) {
    char* p = szLine;
    while (*p == ' ') ++p;
    const char* szKey = p;
    while (isalnum(static_cast<unsigned char>(*p))) ++p;
    size_t nKey = static_cast<size_t>(p - szKey);
    while (*p == ' ' || *p == '\t' || *p == '=') ++p;

    char* szValue = p;
    szValue[strcspn(szValue, "\r\n")] = '\0';
    size_t nValue = strlen(szValue);
    while (nValue > 0 && isspace(static_cast<unsigned char>(szValue[nValue - 1]))) {
      szValue[--nValue] = '\0';
    }

    const InstCfgItem* pItem = FindItem(pItems, szKey, nKey);
    if (pItem == nullptr) continue;

    if (pUI != nullptr) pUI->ShowMessage("      :Config: %s = %s\n", pItem->szName, szValue);
    if (pItem->pValue == nullptr) continue;

    switch (pItem->nType) {
      case kCfgText:
        // An empty value keeps what the field held.
        if (nValue > 0) {
          char* szCopy = new char[nValue + 1];
          memcpy(szCopy, szValue, nValue + 1);
          *static_cast<char**>(pItem->pValue) = szCopy;
        }
        break;
      case kCfgFlag:
      case kCfgPort:
        *static_cast<int*>(pItem->pValue) = ToInt(szValue);
        break;
      default:
        break;
    }
  }
  fclose(pFile);
  return 0;
}

int ServerInstaller::ReadInstallerDefaults(const char* szPath) {
  if (!m_services.empty()) {
    // The declared services' keys take the place of the four port keys.
    std::vector<InstCfgItem> items = {
        {"DefInstallPath", &m_szInstallPath, kCfgText},
        {"AdminUserID", &m_szAdminUserID, kCfgText},
        {"AdminPassword", &m_szAdminPassword, kCfgText},
        {"AdminRealm", &m_szAdminRealm, kCfgText},
        {"EncoderUserID", &m_szEncoderUserID, kCfgText},
        {"EncoderPassword", &m_szEncoderPassword, kCfgText},
        {"EncoderRealm", &m_szEncoderRealm, kCfgText},
        {"ContentRealm", &m_szContentRealm, kCfgText},
        {"MonitorPassword", &m_szMonitorPassword, kCfgText},
        {"LoggingStyle", &m_szLoggingStyle, kCfgText},
        {"BackupOldFiles", &m_bBackupOldFiles, kCfgFlag},
        {"SilentInstall", &m_bSilent, kCfgFlag},
        {"NonInteractiveInstall", &m_bNonInteractive, kCfgFlag},
        {"DebugInstall", &m_bDebug, kCfgFlag},
    };
    for (int i = 0; i < m_nPorts && i < static_cast<int>(m_services.size()); ++i)
      items.push_back({m_services[i].szCfgKey.c_str(), &m_pPorts[i].nPort, kCfgPort});
    items.push_back({nullptr, nullptr, 0});
    return ReadInstallerConfigItems(szPath, items.data(), nullptr);
  }
  const InstCfgItem items[] = {
      {"DefInstallPath", &m_szInstallPath, kCfgText},
      {"AdminUserID", &m_szAdminUserID, kCfgText},
      {"AdminPassword", &m_szAdminPassword, kCfgText},
      {"AdminRealm", &m_szAdminRealm, kCfgText},
      {"AdminPort", &m_pPorts[kAdminPort].nPort, kCfgPort},
      {"EncoderUserID", &m_szEncoderUserID, kCfgText},
      {"EncoderPassword", &m_szEncoderPassword, kCfgText},
      {"EncoderRealm", &m_szEncoderRealm, kCfgText},
      {"ContentRealm", &m_szContentRealm, kCfgText},
      {"MonitorPassword", &m_szMonitorPassword, kCfgText},
      {"MonitorPort", &m_pPorts[kMonitorPort].nPort, kCfgPort},
      {"HTTPPort", &m_pPorts[kHttpPort].nPort, kCfgPort},
      {"RTSPPort", &m_pPorts[kRtspPort].nPort, kCfgPort},
      // Holds a constant by default: the reader only replaces the pointer.
      {"LoggingStyle", &m_szLoggingStyle, kCfgText},
      {"BackupOldFiles", &m_bBackupOldFiles, kCfgFlag},
      {"SilentInstall", &m_bSilent, kCfgFlag},
      {"NonInteractiveInstall", &m_bNonInteractive, kCfgFlag},
      {"DebugInstall", &m_bDebug, kCfgFlag},
      {nullptr, nullptr, 0},
  };
  return ReadInstallerConfigItems(szPath, items, nullptr);
}
