// Feeds arbitrary bytes as an installer config file through the framework's
// key table and through a table of every kind, with the echo on.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"

namespace {

// The texts the reader stores are released here after each input, so that
// a long run does not grow without end.
class FuzzInstaller : public ServerInstaller {
 public:
  FuzzInstaller() { m_nPorts = 6; }
  ~FuzzInstaller() override {
    char** texts[] = {&m_szInstallPath,  &m_szAdminUserID,   &m_szAdminPassword,
                      &m_szAdminRealm,   &m_szEncoderUserID, &m_szEncoderPassword,
                      &m_szEncoderRealm, &m_szContentRealm,  &m_szMonitorPassword};
    for (char** p : texts) delete[] * p;
    delete[] m_szLoggingStyle;
  }
  char* GetConfigFileText() override { return nullptr; }
  ConsoleUI* UI() { return m_pConsoleUI; }
};

int g_nFd = -1;     // the in-memory file that holds each input
char g_szPath[64];  // its name in /proc/self/fd

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_nFd = memfd_create("config_reader", 0);
  snprintf(g_szPath, sizeof g_szPath, "/proc/self/fd/%d", g_nFd);
  // The echo is not what is looked at; keep libFuzzer's output readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_nFd < 0 || ftruncate(g_nFd, 0) != 0) return 0;
  if (size > 0 && pwrite(g_nFd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  {
    FuzzInstaller inst;
    inst.Init();
    inst.ReadInstallerDefaults(g_szPath);
  }

  FuzzInstaller inst;
  inst.Init();
  char* szText = nullptr;
  int nFlag = 0, nPort = 0, nOther = 0;
  const ServerInstaller::InstCfgItem items[] = {
      {"Text", &szText, ServerInstaller::kCfgText},
      {"Flag", &nFlag, ServerInstaller::kCfgFlag},
      {"Port", &nPort, ServerInstaller::kCfgPort},
      {"Other", &nOther, 9},
      {"Nowhere", nullptr, ServerInstaller::kCfgText},
      {"", &nOther, ServerInstaller::kCfgFlag},
      {nullptr, nullptr, 0},
  };
  inst.ReadInstallerConfigItems(g_szPath, items, inst.UI());
  delete[] szText;
  return 0;
}
