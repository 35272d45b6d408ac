// The install itself, as one transaction, once the checks have passed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/Descriptor.h"
#include "common/DirectoryLock.h"
#include "common/Subprocess.h"
#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"
#include "installer/InstallTransaction.h"
#include "example/setup/SampleInstaller.h"
#include "installer/InstallSignals.h"
#include "version/ServerVersion.h"

namespace {

const char kGeneratedFile[] = "generated-passwords.txt";

// mkdir -p with mode 0755 for the missing parts. 0, or -1 with errno.
int MakeDirs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  size_t n = path.find_last_of('/');
  if (n != std::string::npos && n > 0 && MakeDirs(path.substr(0, n)) != 0) return -1;
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

// A file written whole, or -1 with errno (nothing left of a part written).
int WriteNewFile(const std::string& path, const std::string& text, int nMode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
  if (fd < 0) return -1;
  int nResult = Descriptor::WriteAll(fd, text.data(), text.size());
  int nErr = errno;
  if (close(fd) != 0 && nResult == 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult != 0) unlink(path.c_str());
  errno = nErr;
  return nResult;
}

// The AdminPort of an earlier installation's server config, or 0.
int EarlierAdminPort(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char szLine[512];
  int nPort = 0;
  while (fgets(szLine, sizeof szLine, f) != nullptr) {
    if (strncmp(szLine, "AdminPort=", 10) == 0) nPort = atoi(szLine + 10);
  }
  fclose(f);
  return nPort >= 1 && nPort <= 65535 ? nPort : 0;
}

// The server's lines, each indented, for an error message.
std::string Indented(const std::string& text) {
  std::string s;
  size_t nPos = 0;
  while (nPos < text.size()) {
    size_t nEnd = text.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = text.size();
    s += "  " + text.substr(nPos, nEnd - nPos) + "\n";
    nPos = nEnd + 1;
  }
  return s.empty() ? std::string("  (no message)\n") : s;
}

}  // namespace

// The lock is DirectoryLock's, the launcher's too: installing into the
// directory the package was started from, this process holds it already
// and takes it again. Its descriptor stays open, close-on-exec, until the
// process ends; no child process holds the lock.
int SampleInstaller::LockInstallDir() {
  char szWhy[512];
  int fd = -1;
  switch (DirectoryLock::Lock(m_szInstallPath, true, &fd, szWhy, sizeof szWhy)) {
    case DirectoryLock::kLocked:
      m_nLockFd = fd;
      return 0;
    case DirectoryLock::kBusy:
      m_pConsoleUI->ShowErrorMessage(
          "ERROR: another installation into %s is running; nothing was changed. Try again "
          "when it has ended.\n",
          m_szInstallPath);
      return -1;
    default:
      if (!m_bSilent) {
        m_pConsoleUI->ShowMessage(
            "Warning: no lock could be taken on the install directory %s: %s. Another "
            "installation into it meanwhile would disturb this one.\n",
            m_szInstallPath, szWhy);
      }
      return 0;
  }
}

int SampleInstaller::RecoverEarlierRun() {
  InstallTransaction tx(m_szInstallPath);
  int nFound = tx.Recover();
  const char* szWhat = nullptr;
  switch (nFound) {
    case InstallTransaction::kNothing:
      return 0;
    case InstallTransaction::kRolledBack:
      szWhat = "was stopped while it put the new files in place; its changes were undone";
      break;
    case InstallTransaction::kFinished:
      szWhat = "was stopped while it finished its installation; it is finished now";
      break;
    case InstallTransaction::kLeftoversRemoved:
      szWhat = "was stopped before it changed anything; its staged files were removed";
      break;
    default:
      m_pConsoleUI->ShowErrorMessage(
          "ERROR: an earlier run of the installer left %s/%s, which cannot be finished or "
          "undone (%s); nothing was changed.\n",
          m_szInstallPath, InstallTransaction::kStageName, strerror(errno));
      return -1;
  }
  if (!m_bSilent) {
    m_pConsoleUI->ShowMessage("An earlier run of the installer into %s %s.\n", m_szInstallPath,
                              szWhat);
  }
  return 0;
}

int SampleInstaller::CheckEarlierServerStopped() {
  int nPort = EarlierAdminPort(std::string(m_szInstallPath) + "/" + m_szConfigFile);
  if (nPort == 0 || !PortInUse(nPort)) return 0;
  m_pConsoleUI->ShowErrorMessage(
      "ERROR: port %d, the Admin port of the installation in %s, is in use: a server (perhaps "
      "the installed one) is using it and must be stopped first. Nothing was changed.\n",
      nPort, m_szInstallPath);
  return -1;
}

int SampleInstaller::CheckServer(const std::string& program, const std::string& config,
                                 std::string* pLine) {
  std::string out;
  int nStatus = Subprocess::Run({program, "--check", config}, &out, InstallSignals::SetChildPid);
  if (nStatus == 0) {
    if (pLine != nullptr) *pLine = out;
    return 0;
  }
  m_pConsoleUI->ShowErrorMessage("ERROR: the installed server does not pass its own check:\n%s",
                                 Indented(out).c_str());
  if (nStatus < 0) {
    m_pConsoleUI->ShowErrorMessage("  (%s cannot be started: %s)\n", program.c_str(),
                                   strerror(errno));
  }
  return -1;
}

int SampleInstaller::StageInstall(InstallTransaction& tx) {
  ConsoleUI* ui = m_pConsoleUI;
  const std::string tree = tx.NewTree();
  if (CopyPayload(tree) != 0) return -1;
  // The second stage runs from the work directory only.
  unlink((tree + "/Bin/setup").c_str());

  const std::string cfg = tree + "/" + m_szConfigFile;
  CreateConfigFile(cfg.c_str());
  if (LastTreeResult() != 0) {
    ui->ShowErrorMessage("ERROR: cannot write the server configuration %s\n", cfg.c_str());
    return -1;
  }
  m_bGeneratedAdmin = m_szAdminPassword == nullptr;
  m_bGeneratedEncoder = m_szEncoderPassword == nullptr;
  m_bGeneratedMonitor = m_szMonitorPassword == nullptr;
  GenerateRandomPasswords();
  if (WriteCredentials(tree) != 0) return -1;
  if (m_bNonInteractive && WriteGeneratedPasswords(tree) != 0) return -1;

  // The staged server is checked on a config of its own that points at the
  // staged tree; the real one names the install directory.
  char* szSaved = m_szInstallPath;
  m_szInstallPath = NewText("%s", tree.c_str());
  char* szText = GetConfigFileText();
  delete[] m_szInstallPath;
  m_szInstallPath = szSaved;
  const std::string check = tx.StageDir() + "/check.cfg";
  int nWritten = WriteNewFile(check, szText, 0600);
  delete[] szText;
  if (nWritten != 0) {
    ui->ShowErrorMessage("ERROR: cannot write %s (%s)\n", check.c_str(), strerror(errno));
    return -1;
  }
  return CheckServer(tree + "/Bin/" + ServerVersion::ExecutableName(), check, nullptr);
}

int SampleInstaller::PlanSwap(InstallTransaction& tx) {
  std::vector<std::string> names;
  if (tx.NewEntries("", &names) != 0) return -1;
  const std::string backedUp[] = {
      "Bin", "Plugins", "Lib", m_szConfigFile, m_szDefaultConfigFile, kGeneratedFile};
  auto backup = [&](const std::string& name) {
    return m_bBackupOldFiles &&
           std::find(std::begin(backedUp), std::end(backedUp), name) != std::end(backedUp);
  };
  for (const std::string& name : names) {
    // The password databases hold more than this installer writes (other
    // users, logs): they are merged, never replaced.
    const std::string suffix = "_b_db";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      if (tx.Merge(name) != 0) return -1;
    } else {
      tx.Replace(name, backup(name));
    }
  }
  // An earlier passwords file no longer tells the truth, whatever this run
  // wrote: it goes (kept as .old with the other backups).
  tx.Replace(kGeneratedFile, backup(kGeneratedFile));
  return 0;
}

int SampleInstaller::PrepareInstallDir(int* pbMadeDir) {
  const std::string dir(m_szInstallPath);
  *pbMadeDir = !PathExists(dir);
  if (MakeDirs(dir) != 0) {
    m_pConsoleUI->ShowErrorMessage("ERROR: cannot create the install directory %s (%s)\n",
                                   dir.c_str(), strerror(errno));
    return -1;
  }
  // Without the lock the directory may be another run's, just made.
  if (LockInstallDir() != 0) return -1;
  if (RecoverEarlierRun() != 0 || CheckEarlierServerStopped() != 0) {
    if (*pbMadeDir) rmdir(dir.c_str());
    return -1;
  }
  return 0;
}

int SampleInstaller::ReleaseSignals(const std::string& now, int nResult) {
  InstallSignals::SetPhase(nullptr, nullptr, ("Installation interrupted; " + now + ".").c_str());
  InstallSignals::Release();
  return nResult;
}

int SampleInstaller::SwapIn(InstallTransaction& tx, int bMadeDir, int bEarlier,
                            const std::string& unchanged, std::string* pLine) {
  ConsoleUI* ui = m_pConsoleUI;
  const std::string dir(m_szInstallPath);
  // From the first rename to the last, an interrupt waits; a SIGKILL leaves
  // the journal, from which the next run finishes or undoes the swap.
  InstallSignals::Hold();
  int nSwapped = tx.Swap();
  if (nSwapped != 0) {
    int nErr = errno;
    if (nSwapped == -1 && bMadeDir) rmdir(dir.c_str());
    const std::string now =
        nSwapped == -1 ? unchanged
                       : "undoing the changes failed; the next run of the installer undoes them";
    ui->ShowErrorMessage("ERROR: cannot put the new files in place in %s (%s); %s.\n", dir.c_str(),
                         strerror(nErr), now.c_str());
    // The stage, if still there, is what the next run needs.
    return ReleaseSignals(now, -1);
  }
  const std::string server = dir + "/Bin/" + ServerVersion::ExecutableName();
  int bChecked = CheckServer(server, dir + "/" + m_szConfigFile, pLine) == 0;
  if (!bChecked || InstallSignals::Pending()) {
    int bUndone = tx.Rollback() == 0;
    if (bMadeDir) rmdir(dir.c_str());
    const std::string now =
        bUndone ? (bEarlier ? "the earlier installation in " + dir + " was put back"
                            : "nothing was installed in " + dir)
                : "undoing the changes in " + dir + " failed; run the installer again";
    if (!bChecked)
      ui->ShowErrorMessage("ERROR: the installation is not usable; %s.\n", now.c_str());
    return ReleaseSignals(now, -1);  // a signal that arrived is handled here
  }
  if (tx.Commit() != 0) {
    ui->ShowErrorMessage(
        "ERROR: the new installation is in place in %s, but keeping the earlier files as *.old "
        "failed (%s); the next run of the installer finishes it.\n",
        dir.c_str(), strerror(errno));
    return ReleaseSignals(dir +
                              " holds the new installation; the next run of the installer "
                              "finishes keeping the earlier files",
                          -1);
  }
  InstallSignals::SetPhase(
      nullptr, nullptr,
      ("Installation interrupted after it was complete; " + dir + " holds the new installation.")
          .c_str());
  InstallSignals::Release();
  return 0;
}

int SampleInstaller::Install() {
  ConsoleUI* ui = m_pConsoleUI;
  const std::string dir(m_szInstallPath);
  int bMadeDir = 0;
  if (PrepareInstallDir(&bMadeDir) != 0) return -1;

  const int bEarlier = HasEarlierInstallation();
  const std::string unchanged = bEarlier ? "the earlier installation in " + dir + " is unchanged"
                                         : "nothing was installed in " + dir;
  InstallTransaction tx(dir);
  InstallSignals::SetPhase(tx.StageDir().c_str(), bMadeDir ? dir.c_str() : nullptr,
                          ("Installation interrupted; " + unchanged + ".").c_str());
  if (tx.Begin() != 0) {
    ui->ShowErrorMessage("ERROR: cannot create %s (%s)\n", tx.StageDir().c_str(), strerror(errno));
    if (bMadeDir) rmdir(dir.c_str());
    return -1;
  }
  if (bEarlier && m_bBackupOldFiles && !m_bSilent)
    ui->ShowMessage("Keeping the files of the earlier installation as *.old\n");
  if (StageInstall(tx) != 0 || PlanSwap(tx) != 0) {
    tx.Abort();
    if (bMadeDir) rmdir(dir.c_str());
    ui->ShowErrorMessage("ERROR: the installation would not be usable; %s.\n", unchanged.c_str());
    return -1;
  }

  std::string line;
  if (SwapIn(tx, bMadeDir, bEarlier, unchanged, &line) != 0) return -1;
  if (!m_bSilent) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    ui->ShowMessage("%s\n", line.c_str());
    if (m_bNonInteractive && (m_bGeneratedAdmin || m_bGeneratedEncoder || m_bGeneratedMonitor)) {
      ui->ShowMessage("The generated passwords are in %s/%s (readable only by you).\n", dir.c_str(),
                      kGeneratedFile);
    }
  }
  return 0;
}

int SampleInstaller::CopyPayload(const std::string& tree) {
  ConsoleUI* ui = m_pConsoleUI;
  if (!m_bSilent) {
    ui->ShowMessage("Copying files to %s...", m_szInstallPath);
    ui->FlushOutput();
    ui->StartPrintingDots();
  }
  // "./." copies what the work directory holds, not the directory itself.
  int nStatus =
      Subprocess::Run({"cp", "-R", "-P", "./.", tree}, nullptr, InstallSignals::SetChildPid);
  if (!m_bSilent) {
    ui->StopPrintingDots();
    ui->ShowMessage("\n");
  }
  if (nStatus != 0) {
    ui->ShowErrorMessage("ERROR: copying the files to %s failed\n", m_szInstallPath);
    return -1;
  }
  return 0;
}

int SampleInstaller::WriteCredentials(const std::string& tree) {
  struct Store {
    const char* szDb;
    const char* szUser;
    const char* szPassword;
    const char* szRealm;
  };
  const Store stores[] = {
      {"adm_b_db", m_szAdminUserID, m_szAdminPassword, m_szAdminRealm},
      {"enc_b_db", m_szEncoderUserID, m_szEncoderPassword, m_szEncoderRealm},
      {"mon_b_db", m_szMonitorUserID, m_szMonitorPassword, m_szMonitorRealm},
  };
  for (const Store& s : stores) {
    std::string db = tree + "/" + s.szDb;
    std::string users = db + "/users";
    if ((mkdir(db.c_str(), 0700) != 0 && errno != EEXIST) ||
        (mkdir(users.c_str(), 0700) != 0 && errno != EEXIST)) {
      m_pConsoleUI->ShowErrorMessage("ERROR: cannot create %s (%s)\n", users.c_str(),
                                     strerror(errno));
      return -1;
    }
    if (PasswordTool::AddPasswordFileEntry(db.c_str(), s.szUser, s.szPassword, s.szRealm) != 0) {
      m_pConsoleUI->ShowErrorMessage("ERROR: cannot write the password file %s/%s (%s)\n",
                                     users.c_str(), s.szUser, strerror(errno));
      return -1;
    }
  }
  return 0;
}

int SampleInstaller::WriteGeneratedPasswords(const std::string& tree) {
  std::string text;
  if (m_bGeneratedAdmin) text += std::string("AdminPassword=") + m_szAdminPassword + "\n";
  if (m_bGeneratedEncoder) text += std::string("EncoderPassword=") + m_szEncoderPassword + "\n";
  if (m_bGeneratedMonitor) text += std::string("MonitorPassword=") + m_szMonitorPassword + "\n";
  if (text.empty()) return 0;

  std::string path = tree + "/" + kGeneratedFile;
  if (WriteNewFile(path, text, 0600) != 0) {
    m_pConsoleUI->ShowErrorMessage("ERROR: cannot write %s (%s)\n", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

void SampleInstaller::ShowGeneratedPasswords() {
  if (!m_bGeneratedAdmin && !m_bGeneratedEncoder && !m_bGeneratedMonitor) return;
  ConsoleUI* ui = m_pConsoleUI;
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
