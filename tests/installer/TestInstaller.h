// TestInstaller: the smallest concrete installer, with its fields open to the
// tests, and helpers shared by the installer tests.
#ifndef TESTS_INSTALLER_TESTINSTALLER_H_
#define TESTS_INSTALLER_TESTINSTALLER_H_

#include <cstring>
#include <string>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"

namespace orvex_test {

class TestInstaller : public ServerInstaller {
 public:
  explicit TestInstaller(int nPorts = 6) { m_nPorts = nPorts; }

  char* GetConfigFileText() override {
    char* sz = new char[8];
    strcpy(sz, "cfg\n");
    return sz;
  }

  using ServerInstaller::m_bAcceptedEULA;
  using ServerInstaller::m_bAllowUnsafeInstallDir;
  using ServerInstaller::m_bBackupOldFiles;
  using ServerInstaller::m_bDebug;
  using ServerInstaller::m_bNonInteractive;
  using ServerInstaller::m_bSilent;
  using ServerInstaller::m_nPorts;
  using ServerInstaller::m_pConsoleUI;
  using ServerInstaller::m_pPorts;
  using ServerInstaller::m_szAdminPassword;
  using ServerInstaller::m_szAdminRealm;
  using ServerInstaller::m_szAdminUserID;
  using ServerInstaller::m_szConfigFile;
  using ServerInstaller::m_szContentRealm;
  using ServerInstaller::m_szDefaultConfigFile;
  using ServerInstaller::m_szEncoderPassword;
  using ServerInstaller::m_szEncoderRealm;
  using ServerInstaller::m_szEncoderUserID;
  using ServerInstaller::m_szHostName;
  using ServerInstaller::m_szInstallerConfigFile;
  using ServerInstaller::m_szInstallPath;
  using ServerInstaller::m_szLoggingStyle;
  using ServerInstaller::m_szMonitorPassword;
  using ServerInstaller::m_szServerName;
};

// out with the progress dots that a slow clean-up may print behind
// "Cleaning up installation files..." taken out, so that a loaded machine
// does not change what the tests compare.
inline std::string WithoutProgressDots(std::string out) {
  static const std::string kMessage = "Cleaning up installation files...";
  size_t at = out.find(kMessage);
  if (at == std::string::npos) return out;
  size_t from = at + kMessage.size();
  size_t to = out.find_first_not_of('.', from);
  out.erase(from, (to == std::string::npos ? out.size() : to) - from);
  return out;
}

// A text field as the tests compare it: "(null)" for a null pointer.
inline std::string Text(const char* sz) { return sz == nullptr ? "(null)" : sz; }

}  // namespace orvex_test

#endif  // TESTS_INSTALLER_TESTINSTALLER_H_
