// The smallest concrete installer: five services, a one-line server config
// file, and the framework's own defaults, staged install and clean exit. It
// replaces two steps with the framework's own signatures: the command line,
// to take an option of its own, and the port drawing, to keep a range of its
// own free. Its check is a function: the installed tree must hold its
// config file with the text this installer wrote.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"
#include "installer/StagedInstall.h"

static const char kConfigText[] = "# consumer server configuration\n";

// The staged install with a check of its own instead of a check command.
class ConsumerStagedInstall : public StagedInstall {
 public:
  using StagedInstall::StagedInstall;

 protected:
  int CheckTree(const std::string& szTree, const std::string& szConfig,
                std::string* pOutput) override {
    FILE* pFile = fopen(szConfig.c_str(), "re");
    char szLine[sizeof kConfigText] = "";
    bool bOk = pFile != nullptr && fgets(szLine, sizeof szLine, pFile) != nullptr &&
               strcmp(szLine, kConfigText) == 0;
    if (pFile != nullptr) fclose(pFile);
    if (!bOk) {
      Console()->ShowErrorMessage("ERROR: %s has no configuration of this installer\n",
                                  szTree.c_str());
      return -1;
    }
    *pOutput = "consumer server checked in " + szTree + "\n";
    return 0;
  }
};

class ConsumerInstaller : public ServerInstaller {
 public:
  ConsumerInstaller() { m_nPorts = 5; }

  // The caller releases the text with delete[].
  char* GetConfigFileText() override {
    char* sz = new char[sizeof kConfigText];
    memcpy(sz, kConfigText, sizeof kConfigText);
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
    // A real installer asks its questions here, or, unattended, refuses to go
    // on without the licence accepted on the command line.
    if (!m_bAcceptedEULA) {
      m_pConsoleUI->ShowErrorMessage("ERROR: accept the licence with -s 4838 or -p 4838\n");
      CleanUpAndExit(1, m_pConsoleUI);
    }
    // The work directory's tree and the config file go into the install
    // directory at once, or nothing does.
    ConsumerStagedInstall install(this);
    if (install.Run() != 0) CleanUpAndExit(1, m_pConsoleUI);
    if (!m_bSilent) m_pConsoleUI->ShowMessage("%s", install.CheckOutput().c_str());
    CleanUpAndExit(0, m_pConsoleUI);
  }
};

int main(int argc, char** argv) {
  ConsumerInstaller installer;
  installer.Run(argc, const_cast<const char**>(argv));
}
