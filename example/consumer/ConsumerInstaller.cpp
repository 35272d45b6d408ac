// The smallest concrete installer: five services, a one-line server config
// file, and the framework's own defaults and clean exit. It replaces two
// steps with the framework's own signatures: the command line, to take an
// option of its own, and the port drawing, to keep a range of its own free.
#include <cstdio>
#include <cstring>
#include <vector>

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

  // Takes "--extra-port N" for the Extra service and hands every other entry
  // to the framework's parse, in order.
  void ParseCmdLine(int argc, const char** argv) override {
    std::vector<const char*> rest;
    for (int i = 0; i < argc; ++i) {
      int nPort = 0;
      if (i > 0 && strcmp(argv[i], "--extra-port") == 0 && i + 1 < argc &&
          ValidPort(argv[i + 1], nPort)) {
        SetInstPort(kFirstCustomPort, nPort);
        ++i;
      } else {
        rest.push_back(argv[i]);
      }
    }
    ServerInstaller::ParseCmdLine(static_cast<int>(rest.size()), rest.data());
  }

  // The framework's drawing, but never a port from 20000 to 20099, which
  // this server's own tools use on the machines it is installed on.
  int GenerateRandomPort(int lo, int hi, int* pInUse) override {
    for (;;) {
      int nPort = ServerInstaller::GenerateRandomPort(lo, hi, pInUse);
      if (nPort < 20000 || nPort > 20099 || (lo >= 20000 && hi <= 20100)) return nPort;
    }
  }

  void Run(int argc, const char** argv) {
    Init();
    m_pPorts[kFirstCustomPort].szName = "Extra";
    SetDefaults();
    ParseCmdLine(argc, argv);
    // A relative directory from the command line lies where the package was
    // started, not in the work directory this program runs in.
    ResolveInstallPath();
    m_pConsoleUI->ShowMessage("Installing to %s, admin port %d, extra port %d\n",
                              m_szInstallPath ? m_szInstallPath : "(none)",
                              m_pPorts[kAdminPort].nPort, m_pPorts[kFirstCustomPort].nPort);
    // A real installer would ask its questions and lay out the tree here; this
    // one ends without touching anything beyond the work directory.
    CleanUpAndExit(0, m_pConsoleUI);
  }
};

int main(int argc, char** argv) {
  ConsumerInstaller installer;
  installer.Run(argc, const_cast<const char**>(argv));
}
