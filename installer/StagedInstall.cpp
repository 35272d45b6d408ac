// The run of a staged install: trust, lock, recovery, the swap and the
// messages that say what the install directory holds. The staging itself is
// in StagedInstallStage.cpp.
#include "installer/StagedInstall.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/ConsoleUI.h"
#include "installer/InstallDirTrust.h"
#include "installer/InstallManifest.h"
#include "installer/InstallSignals.h"
#include "installer/InstallTransaction.h"
#include "installer/ServerInstaller.h"
#include "sys/DirectoryLock.h"

namespace {

bool Exists(const std::string& szPath) {
  struct stat st;
  return lstat(szPath.c_str(), &st) == 0;
}

// mkdir -p with mode 0755 for the missing parts. 0, or -1 with errno.
int MakeDirs(const std::string& szPath) {
  struct stat st;
  if (stat(szPath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  size_t n = szPath.find_last_of('/');
  if (n != std::string::npos && n > 0 && MakeDirs(szPath.substr(0, n)) != 0) return -1;
  if (mkdir(szPath.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

}  // namespace

StagedInstall::StagedInstall(ServerInstaller* pInstaller)
    : m_pInstaller(pInstaller),
      m_pEarlierManifest(nullptr),
      m_bHadManifest(0),
      m_bDataKept(0),
      m_bKeepPasswords(1),
      m_bEarlier(0),
      m_bMadeDir(0),
      m_nLockFd(-1),
      m_nNotesShown(0) {}

// The lock's descriptor stays open: the lock lasts until the process ends,
// through CleanUpAndExit.
StagedInstall::~StagedInstall() { delete m_pEarlierManifest; }

const char StagedInstall::kUninstallerName[] = "uninstall";

void StagedInstall::SetCheckCommand(const std::vector<std::string>& argv) { m_checkArgv = argv; }

void StagedInstall::SetStopCommand(const std::vector<std::string>& argv) { m_stopArgv = argv; }

void StagedInstall::AddEntry(const std::string& szName, bool bBackup) {
  m_extraEntries.emplace_back(szName, bBackup);
}

void StagedInstall::AddDataEntry(const std::string& szName) { m_dataEntries.push_back(szName); }

ConsoleUI* StagedInstall::Console() const { return m_pInstaller->Console(); }

int StagedInstall::HoldsInstallation(const std::string& szDir, const std::string& szConfigFile) {
  return Exists(szDir + "/Bin") || Exists(szDir + "/" + szConfigFile) ? 1 : 0;
}

int StagedInstall::BeforeStaging() { return 0; }

int StagedInstall::StageFiles(const std::string& /*szTree*/) { return 0; }

int StagedInstall::CheckTrust() {
  if (m_pInstaller->AllowsUnsafeInstallDir()) return 0;
  std::string why;
  switch (InstallDirTrust::Check(m_szDir, &why)) {
    case 1:
      return 0;
    case 0:
      m_pInstaller->Console()->ShowErrorMessage(
          "ERROR: %s; another user could change the installation while it is made and so run "
          "code as root. Nothing was changed. Install elsewhere, or give --unsafe-install-dir "
          "to install there all the same.\n",
          why.c_str());
      return -1;
    default:
      m_pInstaller->Console()->ShowErrorMessage(
          "ERROR: cannot tell who else can change %s: %s. Nothing was changed.\n", m_szDir.c_str(),
          why.c_str());
      return -1;
  }
}

// The lock is DirectoryLock's, the launcher's too: installing into the
// directory the package was started from, this process holds it already
// and takes it again. Its descriptor stays open, close-on-exec, until the
// process ends; no child process holds the lock.
int StagedInstall::LockInstallDir() {
  ConsoleUI* ui = m_pInstaller->Console();
  char szWhy[512];
  int fd = -1;
  switch (DirectoryLock::Lock(m_szDir.c_str(), true, &fd, szWhy, sizeof szWhy)) {
    case DirectoryLock::kLocked:
      m_nLockFd = fd;
      return 0;
    case DirectoryLock::kBusy:
      ui->ShowErrorMessage(
          "ERROR: another installation into %s is running; nothing was changed. Try again "
          "when it has ended.\n",
          m_szDir.c_str());
      return -1;
    default:
      if (!m_pInstaller->IsSilent()) {
        ui->ShowMessage(
            "Warning: no lock could be taken on the install directory %s: %s. Another "
            "installation into it meanwhile would disturb this one.\n",
            m_szDir.c_str(), szWhy);
      }
      return 0;
  }
}

int StagedInstall::RecoverEarlierRun(InstallTransaction& tx) {
  ConsoleUI* ui = m_pInstaller->Console();
  int nFound = tx.Recover();
  ShowNotes(tx);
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
    case InstallTransaction::kRemovedAfterFinish:
      szWhat =
          "was stopped after its installation was complete, while it removed its staged "
          "files; the directory holds that installation, and the files are removed now";
      break;
    case InstallTransaction::kRemovedAfterUndo:
      szWhat =
          "was stopped after it had undone its changes, while it removed its staged "
          "files; the directory holds the installation it found, and the files are "
          "removed now";
      break;
    default:
      ui->ShowErrorMessage(
          "ERROR: an earlier run of the installer left %s/%s, which cannot be finished or "
          "undone: %s. Nothing was changed.\n",
          m_szDir.c_str(), InstallTransaction::kStageName, tx.Why().c_str());
      return -1;
  }
  if (!m_pInstaller->IsSilent()) {
    ui->ShowMessage("An earlier run of the installer into %s %s.\n", m_szDir.c_str(), szWhat);
  }
  return 0;
}

int StagedInstall::PrepareInstallDir(InstallTransaction& tx) {
  m_bMadeDir = !Exists(m_szDir);
  if (MakeDirs(m_szDir) != 0) {
    m_pInstaller->Console()->ShowErrorMessage(
        "ERROR: cannot create the install directory %s (%s)\n", m_szDir.c_str(), strerror(errno));
    return -1;
  }
  // Without the lock the directory may be another run's, just made. And a
  // directory that another user made first, between the check and mkdir,
  // is refused now that it exists.
  if (LockInstallDir() != 0 || CheckTrust() != 0) return -1;
  if (RecoverEarlierRun(tx) != 0 || BeforeStaging() != 0) {
    if (m_bMadeDir) rmdir(m_szDir.c_str());
    return -1;
  }
  return 0;
}

// Each note once, as it comes: the object keeps every note it met.
void StagedInstall::ShowNotes(const InstallTransaction& tx) {
  const std::vector<std::string>& notes = tx.Notes();
  for (; m_nNotesShown < notes.size(); ++m_nNotesShown)
    m_pInstaller->Console()->ShowErrorMessage("Warning: %s\n", notes[m_nNotesShown].c_str());
}

int StagedInstall::Released(const std::string& szNow, int nResult) {
  InstallSignals::SetPhase(nullptr, nullptr, ("Installation interrupted; " + szNow + ".").c_str());
  InstallSignals::Release();
  return nResult;
}

int StagedInstall::SwapIn(InstallTransaction& tx) {
  ConsoleUI* ui = m_pInstaller->Console();
  const std::string& dir = m_szDir;
  // From the first rename to the last, an interrupt waits; a SIGKILL leaves
  // the journal, from which the next run finishes or undoes the swap.
  InstallSignals::Hold();
  int nSwapped = tx.Swap();
  ShowNotes(tx);
  if (nSwapped != 0) {
    if (nSwapped == -1 && m_bMadeDir) rmdir(dir.c_str());
    const std::string now =
        nSwapped == -1 ? m_szUnchanged
                       : "undoing the changes failed; the next run of the installer undoes them";
    ui->ShowErrorMessage("ERROR: cannot put the new files in place in %s: %s; %s.\n", dir.c_str(),
                         tx.Why().c_str(), now.c_str());
    // The stage, if still there, is what the next run needs.
    return Released(now, -1);
  }
  const std::string config = dir + "/" + m_pInstaller->ConfigFile();
  int bChecked = CheckTree(dir, config, &m_szCheckOutput) == 0;
  if (!bChecked || InstallSignals::Pending()) {
    int bUndone = tx.Rollback() == 0;
    ShowNotes(tx);
    if (m_bMadeDir) rmdir(dir.c_str());
    const std::string now =
        bUndone ? (m_bEarlier ? "the earlier installation in " + dir + " was put back"
                              : "nothing was installed in " + dir)
                : "undoing the changes in " + dir + " failed: " + tx.Why() +
                      "; run the installer again";
    if (!bChecked)
      ui->ShowErrorMessage("ERROR: the installation is not usable; %s.\n", now.c_str());
    return Released(now, -1);  // a signal that arrived is handled here
  }
  if (tx.Commit() != 0) {
    ShowNotes(tx);
    ui->ShowErrorMessage(
        "ERROR: the new installation is in place in %s, but keeping the earlier files as *.old "
        "failed: %s; the next run of the installer finishes it.\n",
        dir.c_str(), tx.Why().c_str());
    return Released(dir +
                        " holds the new installation; the next run of the installer "
                        "finishes keeping the earlier files",
                    -1);
  }
  ShowNotes(tx);
  InstallSignals::SetPhase(
      nullptr, nullptr,
      ("Installation interrupted after it was complete; " + dir + " holds the new installation.")
          .c_str());
  InstallSignals::Release();
  return 0;
}

// A run without questions must not guess what a wrong command line meant:
// "-d" without its directory would install into the start directory.
int StagedInstall::RefuseCommandLine() {
  const ServerInstaller* in = m_pInstaller;
  const char* szFault = in->CommandLineFault();
  if (szFault == nullptr || (!in->IsNonInteractive() && !in->IsSilent())) return 0;
  in->Console()->ShowErrorMessage(
      "ERROR: the command line of a non-interactive install cannot be used: %s; nothing was "
      "installed.\n",
      szFault);
  return -1;
}

int StagedInstall::Run() {
  if (RefuseCommandLine() != 0) return -1;
  ServerInstaller* in = m_pInstaller;
  ConsoleUI* ui = in->Console();
  if (in->InstallPath() == nullptr || in->InstallPath()[0] == '\0') {
    ui->ShowErrorMessage("ERROR: no install directory was given; nothing was installed.\n");
    return -1;
  }
  char* szDir = ServerInstaller::InstallDirFor(in->InstallPath());
  m_szDir = szDir;
  delete[] szDir;
  if (!InstallSignals::IsInstalled()) {
    char szCwd[4096];
    InstallSignals::Install(getcwd(szCwd, sizeof szCwd) != nullptr ? szCwd : nullptr,
                            in->IsSilent());
  }

  InstallTransaction tx(m_szDir);
  if (CheckTrust() != 0 || PrepareInstallDir(tx) != 0) return -1;
  m_bEarlier = HoldsInstallation(m_szDir, in->ConfigFile());
  m_szUnchanged = m_bEarlier ? "the earlier installation in " + m_szDir + " is unchanged"
                             : "nothing was installed in " + m_szDir;
  InstallSignals::SetPhase(tx.StageDir().c_str(), m_bMadeDir ? m_szDir.c_str() : nullptr,
                           ("Installation interrupted; " + m_szUnchanged + ".").c_str());
  if (tx.Begin() != 0) {
    ui->ShowErrorMessage("ERROR: %s; %s.\n", tx.Why().c_str(), m_szUnchanged.c_str());
    if (m_bMadeDir) rmdir(m_szDir.c_str());
    return -1;
  }
  if (m_bEarlier && in->BacksUpOldFiles() && !in->IsSilent())
    ui->ShowMessage("Keeping the files of the earlier installation as *.old\n");
  if (Stage(tx) != 0 || Plan(tx) != 0) {
    tx.Abort();
    ShowNotes(tx);
    if (m_bMadeDir) rmdir(m_szDir.c_str());
    ui->ShowErrorMessage("ERROR: the installation would not be usable; %s.\n",
                         m_szUnchanged.c_str());
    return -1;
  }
  return SwapIn(tx);
}
