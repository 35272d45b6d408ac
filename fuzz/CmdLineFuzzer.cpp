// Splits arbitrary bytes at NUL bytes into an argument vector and parses it
// as the installer's command line. The requests that end the process come
// back here instead, and no file but a regular one is read for "-cfg".
#include <setjmp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"

namespace {

sigjmp_buf g_jmpExit;  // where an ending parse comes back to

// Standard error is libFuzzer's own: the usage line stays out of it.
class QuietConsole : public ConsoleUI {
 public:
  int PrintUsage(const char*, const char*) override { return 0; }
};

class FuzzInstaller : public ServerInstaller {
 public:
  FuzzInstaller() { m_nPorts = 4; }
  // The final texts of a parse are released, so a long run stays small.
  ~FuzzInstaller() override {
    char** texts[] = {&m_szInstallPath,     &m_szInstallerConfigFile, &m_szAdminUserID,
                      &m_szAdminPassword,   &m_szAdminRealm,          &m_szEncoderUserID,
                      &m_szEncoderPassword, &m_szEncoderRealm,        &m_szContentRealm,
                      &m_szMonitorPassword};
    for (char** p : texts) delete[] * p;
    delete[] m_szLoggingStyle;
  }
  char* GetConfigFileText() override { return nullptr; }

  void Init() override {
    ServerInstaller::Init();
    delete m_pConsoleUI;
    m_pConsoleUI = new QuietConsole();
  }

  // Removes nothing and ends nothing: back to the harness.
  [[noreturn]] void CleanUpAndExit(int, ConsoleUI*) override { siglongjmp(g_jmpExit, 1); }

  // Devices and pipes could block or never end; only small regular files
  // are read.
  int ReadInstallerDefaults(const char* szPath) override {
    struct stat st;
    if (stat(szPath, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
      errno = EINVAL;
      return -1;
    }
    return ServerInstaller::ReadInstallerDefaults(szPath);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The messages are not what is looked at; keep libFuzzer's output readable.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = {"setup"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(cur);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());

  FuzzInstaller* pInst = new FuzzInstaller();
  pInst->Init();
  if (sigsetjmp(g_jmpExit, 0) == 0) {
    pInst->ParseCmdLine(static_cast<int>(argv.size()), argv.data());
  }
  delete pInst;
  return 0;
}
