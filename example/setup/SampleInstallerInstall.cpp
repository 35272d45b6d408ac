// The install through the framework's staged install, and what the sample
// adds to it: the earlier server must be stopped, three accounts, and the
// file of the passwords an unattended run generated.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/ConsoleUI.h"
#include "example/setup/SampleInstaller.h"
#include "example/setup/SampleStagedInstall.h"
#include "installer/StagedInstall.h"
#include "version/ServerVersion.h"

namespace {

// Shared by the staged entry, the writer and the closing message, which must all name the same
// file.
const char kGeneratedFile[] = "generated-passwords.txt";

// The AdminPort of an earlier installation's server config, or 0.
int EarlierAdminPort(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char szLine[512];
  int nPort = 0;
  while (fgets(szLine, sizeof szLine, f) != nullptr) {
    // The name must start the line, and the last such line wins. Text that is not a number gives 0
    // through atoi.
    if (strncmp(szLine, "AdminPort=", 10) == 0) nPort = atoi(szLine + 10);
  }
  fclose(f);
  // An out-of-range value such as 70000 becomes 0, which the caller treats like a missing config:
  // no port to test.
  return nPort >= 1 && nPort <= 65535 ? nPort : 0;
}

}  // namespace

int SampleInstaller::Install() {
  // A null password here means that none was given. This must be recorded before Run, since the
  // passwords are filled in by the time WriteGeneratedPasswords uses them, and given and generated
  // ones then look alike.
  m_bGeneratedAdmin = m_szAdminPassword == nullptr;
  m_bGeneratedEncoder = m_szEncoderPassword == nullptr;
  m_bGeneratedMonitor = m_szMonitorPassword == nullptr;
  SampleStagedInstall install(this);
  install.SetCheckCommand(
      {std::string("Bin/") + ServerVersion::ExecutableName(), "--check", "{config}"});
  // The uninstaller stops a running server before it removes anything.
  install.SetStopCommand(
      {std::string("Bin/") + ServerVersion::ExecutableName(), "--stop", "{config}"});
  // An earlier passwords file no longer tells the truth, whatever this run
  // writes: it goes (kept as .old with the other backups).
  install.AddEntry(kGeneratedFile, true);
  // Run calls back into SampleStagedInstall, so the flags, commands and extra entry above must be
  // set first.
  if (install.Run() != 0) return -1;
  if (!m_bSilent) {
    // ShowMessage adds one newline below, so those at the end of the output are removed:
    // "ready\n\n" is shown as a single line.
    std::string line = install.CheckOutput();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    m_pConsoleUI->ShowMessage("%s\n", line.c_str());
    // The same conditions under which WriteGeneratedPasswords writes the file, so the message
    // never points to one that this run did not write.
    if (m_bNonInteractive && (m_bGeneratedAdmin || m_bGeneratedEncoder || m_bGeneratedMonitor)) {
      m_pConsoleUI->ShowMessage("The generated passwords are in %s/%s (readable only by you).\n",
                                m_szInstallPath, kGeneratedFile);
    }
  }
  return 0;
}

int SampleInstaller::CheckEarlierServerStopped() {
  // The port comes from the installed config, not from this run's table: if the old server uses
  // 8080 and this run chose 9090, 8080 is the one to test.
  int nPort = EarlierAdminPort(std::string(m_szInstallPath) + "/" + m_szConfigFile);
  if (nPort == 0 || !PortInUse(nPort)) return 0;
  m_pConsoleUI->ShowErrorMessage(
      "ERROR: port %d, the Admin port of the installation in %s, is in use: a server (perhaps "
      "the installed one) is using it and must be stopped first. Nothing was changed.\n",
      nPort, m_szInstallPath);
  return -1;
}

int SampleInstaller::WriteGeneratedPasswords(const std::string& tree) {
  if (!m_bNonInteractive) return 0;
  std::string text;
  if (m_bGeneratedAdmin) text += std::string("AdminPassword=") + m_szAdminPassword + "\n";
  if (m_bGeneratedEncoder) text += std::string("EncoderPassword=") + m_szEncoderPassword + "\n";
  if (m_bGeneratedMonitor) text += std::string("MonitorPassword=") + m_szMonitorPassword + "\n";
  // With every password given there is nothing to tell, and no empty file is left behind.
  if (text.empty()) return 0;

  std::string path = tree + "/" + kGeneratedFile;
  if (StagedInstall::WriteNewFile(path, text, 0600) != 0) {
    m_pConsoleUI->ShowErrorMessage("ERROR: cannot write %s (%s)\n", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

void SampleInstaller::ShowGeneratedPasswords() {
  // The flags are set by Install, so this has to come after it.
  if (!m_bGeneratedAdmin && !m_bGeneratedEncoder && !m_bGeneratedMonitor) return;
  ConsoleUI* ui = m_pConsoleUI;
  // True of interactive runs, for which WriteGeneratedPasswords returns before writing anything.
  ui->ShowMessage(
      "\nPasswords were generated for these accounts; they are shown only now\n"
      "and stored nowhere in the clear, so note them:\n");
  if (m_bGeneratedAdmin) {
    ui->ShowMessage("  Administrator %-10s %s\n", m_szAdminUserID, m_szAdminPassword);
  }
  if (m_bGeneratedEncoder) {
    ui->ShowMessage("  Encoder       %-10s %s\n", m_szEncoderUserID, m_szEncoderPassword);
  }
  if (m_bGeneratedMonitor) {
    ui->ShowMessage("  Monitor       %-10s %s\n", m_szMonitorUserID, m_szMonitorPassword);
  }
}

void SampleInstaller::ShowFinish() {
  m_pConsoleUI->ShowMessage(
      "\n%s is installed in %s.\n"
      "Start it with:         %s/Bin/%s\n"
      "Administration page:   http://127.0.0.1:%d/ (user %s)\n",
      ServerVersion::FullProductName(), m_szInstallPath, m_szInstallPath,
      ServerVersion::ExecutableName(), m_pPorts[kAdminPort].nPort, m_szAdminUserID);
}
