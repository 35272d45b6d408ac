#include "example/setup/SampleInstaller.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "console/ConsoleUI.h"
#include "installer/InstallSignals.h"
#include "version/PackageInfo.h"
#include "version/ServerVersion.h"

SampleInstaller::SampleInstaller()
    : m_szMonitorUserID(nullptr),
      m_szMonitorRealm(nullptr),
      m_szWorkDir(nullptr),
      m_szStartDir(nullptr),
      m_bGeneratedAdmin(0),
      m_bGeneratedEncoder(0),
      m_bGeneratedMonitor(0) {
  m_nPorts = kPortCount;
}

// The texts live until the process ends, as the framework's own do; Run
// never returns, so the destructor only runs for objects that never ran.
SampleInstaller::~SampleInstaller() {}

int SampleInstaller::InputEnded() { return feof(stdin) || ferror(stdin); }

void SampleInstaller::Fail(int nStatus, const char* szFormat, ...) {
  char szMessage[4096];
  va_list ap;
  va_start(ap, szFormat);
  vsnprintf(szMessage, sizeof szMessage, szFormat, ap);
  va_end(ap);
  if (m_pConsoleUI != nullptr) {
    m_pConsoleUI->ShowErrorMessage("%s", szMessage);
    m_pConsoleUI->FlushOutput();
  }
  Exit(nStatus);
}

void SampleInstaller::Init() {
  ServerInstaller::Init();
  m_pPorts[kMmsPort].szName = "MMS";
}

void SampleInstaller::SetDefaults() {
  ServerInstaller::SetDefaults();
  m_pPorts[kMmsPort].nPort = kDefaultMmsPort;
  m_szMonitorRealm = NewText("%s.MonitorRealm", m_szServerName);
  if (m_szMonitorUserID == nullptr) m_szMonitorUserID = NewText("monitor");
  if (m_szAdminUserID == nullptr) m_szAdminUserID = NewText("admin");
  if (m_szEncoderUserID == nullptr) m_szEncoderUserID = NewText("encoder");
}

int SampleInstaller::ReadInstallerDefaults(const char* szPath) {
  int nResult = ServerInstaller::ReadInstallerDefaults(szPath);
  // The framework names a file it cannot read, also in a silent run.
  if (nResult != 0) return nResult;
  const InstCfgItem items[] = {
      {"MMSPort", &m_pPorts[kMmsPort].nPort, kCfgPort},
      {nullptr, nullptr, 0},
  };
  // No echo: the file may hold passwords, and the framework's own read does
  // not echo either.
  return ReadInstallerConfigItems(szPath, items, nullptr);
}

char* SampleInstaller::GetConfigFileText() {
  std::string s;
  auto add = [&s](const char* szKey, const char* szValue) {
    s += szKey;
    s += '=';
    s += szValue != nullptr ? szValue : "";
    s += '\n';
  };
  auto addPort = [&](const char* szKey, int nIndex) {
    add(szKey, std::to_string(m_pPorts[nIndex].nPort).c_str());
  };
  s += "# ";
  s += ServerVersion::FullProductName();
  s += " configuration, written by the installer\n";
  add("ServerName", m_szServerName);
  add("InstallPath", m_szInstallPath);
  add("BindAddress", "127.0.0.1");
  addPort("AdminPort", kAdminPort);
  addPort("HTTPPort", kHttpPort);
  addPort("RTSPPort", kRtspPort);
  addPort("MonitorPort", kMonitorPort);
  addPort("MMSPort", kMmsPort);
  add("AdminRealm", m_szAdminRealm);
  add("EncoderRealm", m_szEncoderRealm);
  add("ContentRealm", m_szContentRealm);
  add("MonitorRealm", m_szMonitorRealm);
  add("LoggingStyle", m_szLoggingStyle);
  add("AdminUserID", m_szAdminUserID);
  add("EncoderUserID", m_szEncoderUserID);
  add("MonitorUserID", m_szMonitorUserID);
  char* sz = new char[s.size() + 1];
  memcpy(sz, s.c_str(), s.size() + 1);
  return sz;
}

void SampleInstaller::CleanUp(const char* /*szInstallDir*/) {
  // The framework's removal of "<dir>/Bin/setup" is pointed at the work
  // directory's own copy, which goes with the work directory anyway.
  ServerInstaller::CleanUp(m_szWorkDir);
}

void SampleInstaller::Run(int argc, const char* const* argv) {
  char szCwd[4096];
  if (getcwd(szCwd, sizeof szCwd) == nullptr) {
    fprintf(stdout, "ERROR: cannot read the current directory (%s)\n", strerror(errno));
    exit(1);
  }
  // The work directory as the framework's clean-up sees it: "ovsetup" in the
  // parent of the current directory.
  std::string start(szCwd);
  size_t nSlash = start.find_last_of('/');
  start = nSlash == 0 || nSlash == std::string::npos ? std::string("/") : start.substr(0, nSlash);
  m_szStartDir = NewText("%s", start.c_str());
  m_szWorkDir =
      NewText("%s%s%s", m_szStartDir, start == "/" ? "" : "/", PackageInfo::WorkDirName());
  InstallSignals::Install(m_szWorkDir, 0);

  Init();
  SetDefaults();
  ParseCmdLine(argc, const_cast<const char**>(argv));
  // A silent run cannot ask anything it would not show.
  if (m_bSilent) m_bNonInteractive = 1;
  InstallSignals::SetQuiet(m_bSilent);
  ResolveInstallPath();

  if (m_bNonInteractive) {
    if (CheckNonInteractive() != 0) CleanUpAndExit(1, m_pConsoleUI);
  } else {
    RunDialogue();
    // Values from an answer file that no question asked for.
    if (CheckValues() != 0) CleanUpAndExit(1, m_pConsoleUI);
  }
  if (Install() != 0) CleanUpAndExit(1, m_pConsoleUI);
  if (!m_bNonInteractive) ShowGeneratedPasswords();
  if (!m_bSilent) ShowFinish();
  Exit(0);
}
