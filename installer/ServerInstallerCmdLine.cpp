#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"
#include "version/PackageInfo.h"

namespace {

const int kPathSize = 1024;  // the path formed for "-cfg"

// The two values that accept the licence agreement on the command line.
bool IsAcceptance(const char* sz) { return PackageInfo::IsEulaAcceptance(sz) != 0; }

bool IsOneOf(const char* sz, const char* const* pNames) {
  for (; *pNames != nullptr; ++pNames) {
    if (strcmp(sz, *pNames) == 0) return true;
  }
  return false;
}

const char* const kVersionNames[] = {"--version", "-v", nullptr};
const char* const kHelpNames[] = {"--help", "-h", "/?", nullptr};
const char* const kSilentNames[] = {"--silent", "-s", "/s", nullptr};
const char* const kProgressNames[] = {"--progress-only", "-p", nullptr};
const char* const kDestNames[] = {"--destination", "--dest", "-dest", "-d", nullptr};
const char* const kCfgNames[] = {"-cfg", nullptr};
const char* const kNoBackupNames[] = {"--no-backup", "--nb", "-nb", nullptr};
const char* const kDebugNames[] = {"--debug", nullptr};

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
      if (IsAcceptance(argv[i])) m_bAcceptedEULA = 1;
      continue;
    }
    i = ParseSetting(argc, argv, i);
  }
}

// Version, help and silent acceptance come before anything else.
void ServerInstaller::ParseEarlyOptions(int argc, const char** argv) {
  for (int i = 0; i < argc; ++i) {
    const char* szArg = argv[i];
    if (IsOneOf(szArg, kVersionNames)) {
      if (m_pConsoleUI != nullptr) m_pConsoleUI->ShowMessage("%s", VersionBanner());
      CleanUpAndExit(0, m_pConsoleUI);
    } else if (IsOneOf(szArg, kHelpNames)) {
      if (m_pConsoleUI != nullptr) m_pConsoleUI->PrintUsage("installer", nullptr);
      CleanUpAndExit(0, m_pConsoleUI);
    } else if (IsOneOf(szArg, kSilentNames)) {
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

  if (IsOneOf(szArg, kSilentNames)) {
    if (bHasValue) ++i;
  } else if (IsOneOf(szArg, kProgressNames)) {
    if (i + 1 < argc && IsAcceptance(argv[++i])) {
      if (Loud()) m_pConsoleUI->ShowMessage("Option: non-interactive install\n");
      m_bNonInteractive = 1;
      m_bAcceptedEULA = 1;
    }
  } else if (IsOneOf(szArg, kDestNames) || IsOneOf(szArg, kCfgNames)) {
    if (!bHasValue) {
      if (Loud()) m_pConsoleUI->ShowErrorMessage("Option: %s must take a filename!\n", szArg);
    } else if (IsOneOf(szArg, kDestNames)) {
      const char* szDir = argv[++i];
      if (Loud()) m_pConsoleUI->ShowMessage("Option: install to directory %s\n", szDir);
      m_szInstallPath = NewCopy(szDir);
    } else {
      ReadCfgOption(argv[++i]);
    }
  } else if (IsOneOf(szArg, kNoBackupNames)) {
    if (Loud()) m_pConsoleUI->ShowMessage("Option: no-backup\n");
    m_bBackupOldFiles = 0;
  } else if (IsOneOf(szArg, kDebugNames)) {
    if (Loud()) m_pConsoleUI->ShowMessage("Option: debug\n");
    m_bDebug = 1;
  } else if (Loud()) {
    m_pConsoleUI->ShowErrorMessage("ERROR: unknown command-line option: %s\n", szArg);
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
    if (Loud()) {
      m_pConsoleUI->ShowErrorMessage("ERROR: Unable to read installer config file %s (%s)\n",
                                     szFile, strerror(nErr));
    }
    CleanUpAndExit(-1, m_pConsoleUI);
  }
}
