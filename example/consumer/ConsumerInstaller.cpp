// The smallest concrete installer: five services, a one-line server config
// file, and the framework's own defaults, command line and clean exit.
#include <cstdio>
#include <cstring>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"

class ConsumerInstaller : public ServerInstaller {
 public:
  ConsumerInstaller() { m_nPorts = 5; }

  // The caller releases the text with delete[].
  char* GetConfigFileText() override {
    static const char kText[] = "# consumer server configuration\n";
    char* sz = new char[sizeof kText];
    memcpy(sz, kText, sizeof kText);
    return sz;
  }

  void Run(int argc, const char* const* argv) {
    Init();
    m_pPorts[kFirstCustomPort].szName = "Extra";
    SetDefaults();
    ParseCmdLine(argc, argv);
    m_pConsoleUI->ShowMessage("Installing to %s, admin port %d\n",
                              m_szInstallPath ? m_szInstallPath : "(none)",
                              m_pPorts[kAdminPort].nPort);
    // A real installer would ask its questions and lay out the tree here; this
    // one ends without touching anything beyond the work directory.
    CleanUpAndExit(0, m_pConsoleUI);
  }
};

int main(int argc, char** argv) {
  ConsumerInstaller installer;
  installer.Run(argc, argv);
}
