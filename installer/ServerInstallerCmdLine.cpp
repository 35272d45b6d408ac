#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"
#include "version/PackageInfo.h"

namespace {

const int kPathSize = 1024;  // the path formed for "-cfg"

// The two values that accept the licence agreement on the command line.
bool IsAcceptance(const char* sz) { return PackageInfo::IsEulaAcceptance(sz) != 0; }

bool IsOption(const char* sz, PackageInfo::Option nOption) {
  return PackageInfo::IsOptionForm(sz, nOption) != 0;
}

char* NewCopy(const char* sz) {
  size_t n = strlen(sz) + 1;
  char* szCopy = new char[n];
  memcpy(szCopy, sz, n);
  return szCopy;
}

}  // namespace

void ServerInstaller::ParseCmdLine(int argc, const char** argv) {
  if (argc <= 0) return;
  ParseEarlyOptions(argc, argv);
  // The settings, in the order they stand.
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && argv[i][0] != '-') {
      if (IsAcceptance(argv[i])) {
        m_bAcceptedEULA = 1;
      } else if (!IsOption(argv[i], PackageInfo::kSilentOption) &&
                 !IsOption(argv[i], PackageInfo::kHelpOption)) {
        // "./kvd.run /opt/kvd -s 4838": a directory meant for -d.
        NoteFault(std::string("\"") + argv[i] + "\" is neither an option nor an acceptance value");
      }
      continue;
    }
    i = ParseSetting(argc, argv, i);
  }
  if (!m_szSaveAnswersFile.empty() && (m_bNonInteractive || m_bSilent)) {
    NoteFault("--save-answers has no answers to save in a run without questions");
  }
}

// Version, help and silent acceptance come before anything else.
void ServerInstaller::ParseEarlyOptions(int argc, const char** argv) {
  for (int i = 0; i < argc; ++i) {
    const char* szArg = argv[i];
    if (IsOption(szArg, PackageInfo::kVersionOption)) {
      if (m_pConsoleUI != nullptr) m_pConsoleUI->ShowMessage("%s", ProductBanner());
      CleanUpAndExit(0, m_pConsoleUI);
    } else if (IsOption(szArg, PackageInfo::kHelpOption)) {
      if (m_pConsoleUI != nullptr) {
        m_pConsoleUI->PrintUsage("installer", nullptr);
        if (!m_szProductHelp.empty()) fputs(m_szProductHelp.c_str(), stderr);
      }
      CleanUpAndExit(0, m_pConsoleUI);
    } else if (IsOption(szArg, PackageInfo::kSilentOption)) {
      // The next entry is the value whatever it holds, so it is never taken
      // for an option here.
      if (i + 1 < argc && IsAcceptance(argv[++i])) {
        m_bSilent = 1;
        m_bNonInteractive = 1;
        m_bAcceptedEULA = 1;
      }
    }
  }
}

// Whether to speak is asked each time, since "-cfg" may change m_bSilent
// halfway through the command line.
bool ServerInstaller::Loud() const { return m_bSilent == 0 && m_pConsoleUI != nullptr; }

int ServerInstaller::ParseSetting(int argc, const char** argv, int i) {
  const char* szArg = argv[i];
  bool bHasValue = i + 1 < argc && argv[i + 1][0] != '-';

  if (IsOption(szArg, PackageInfo::kSilentOption)) {
    if (bHasValue) ++i;
  } else if (IsOption(szArg, PackageInfo::kProgressOption)) {
    if (i + 1 < argc && IsAcceptance(argv[++i])) {
      if (Loud()) m_pConsoleUI->ShowMessage("Option: non-interactive install\n");
      m_bNonInteractive = 1;
      m_bAcceptedEULA = 1;
    }
  } else if (IsOption(szArg, PackageInfo::kDestOption) ||
             IsOption(szArg, PackageInfo::kCfgOption)) {
    if (!bHasValue) {
      if (Loud()) m_pConsoleUI->ShowErrorMessage("Option: %s must take a filename!\n", szArg);
      NoteFault(std::string(szArg) + " has no value");
    } else if (IsOption(szArg, PackageInfo::kDestOption)) {
      const char* szDir = argv[++i];
      if (szDir[0] == '\0')
        NoteFault(std::string("the directory given with ") + szArg + " is empty");
      if (Loud()) m_pConsoleUI->ShowMessage("Option: install to directory %s\n", szDir);
      m_szInstallPath = NewCopy(szDir);
    } else {
      ReadCfgOption(argv[++i]);
    }
  } else if (IsOption(szArg, PackageInfo::kNoBackupOption)) {
    if (Loud()) m_pConsoleUI->ShowMessage("Option: no-backup\n");
    m_bBackupOldFiles = 0;
  } else if (IsOption(szArg, PackageInfo::kDebugOption)) {
    if (Loud()) m_pConsoleUI->ShowMessage("Option: debug\n");
    m_bDebug = 1;
  } else if (strcmp(szArg, "--save-answers") == 0) {
    if (!bHasValue || argv[i + 1][0] == '\0') {
      if (Loud()) m_pConsoleUI->ShowErrorMessage("Option: %s must take a filename!\n", szArg);
      NoteFault(std::string(szArg) + " has no value");
    } else {
      m_szSaveAnswersFile = argv[++i];
      if (Loud()) {
        m_pConsoleUI->ShowMessage("Option: save the answers in %s\n", m_szSaveAnswersFile.c_str());
      }
    }
  } else if (IsOption(szArg, PackageInfo::kUnsafeInstallDirOption)) {
    if (Loud()) {
      m_pConsoleUI->ShowMessage("Option: install into a directory that others can write\n");
    }
    m_bAllowUnsafeInstallDir = 1;
  } else {
    if (Loud()) m_pConsoleUI->ShowErrorMessage("ERROR: unknown command-line option: %s\n", szArg);
    // Behind "/s" as entry 1 stands the value that the early pass took.
    if (i != 2 || !IsOption(argv[1], PackageInfo::kSilentOption)) {
      NoteFault(std::string("unknown command-line option ") + szArg);
    }
  }
  return i;
}

void ServerInstaller::ReadCfgOption(const char* szFile) {
  if (Loud()) m_pConsoleUI->ShowMessage("Option: read installer configuration from %s\n", szFile);
  m_szInstallerConfigFile = NewCopy(szFile);

  // A relative name was typed in the directory above the work directory.
  char szPath[kPathSize];
  int n = snprintf(szPath, sizeof szPath, szFile[0] == '/' ? "%s" : "../%s", szFile);
  int nResult;
  if (szFile[0] == '\0') {
    // "../" would be the directory above, not a file.
    errno = ENOENT;
    nResult = -1;
  } else if (n < 0 || n >= kPathSize) {
    // Reading a shortened path could read some other file.
    errno = ENAMETOOLONG;
    nResult = -1;
  } else {
    nResult = ReadInstallerDefaults(szPath);
  }
  if (nResult != 0) {
    int nErr = errno;
    // Shown also in a silent run: the run ends here, and its status alone
    // would not say why.
    if (m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage("ERROR: Unable to read installer config file %s (%s)\n",
                                     szFile, strerror(nErr));
    }
    CleanUpAndExit(-1, m_pConsoleUI);
  }
}
