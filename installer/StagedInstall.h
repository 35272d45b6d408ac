// StagedInstall: installs the payload of a second stage into its installer's
// install directory as one transaction, so that the directory holds either the
// whole earlier installation or the whole new one, also after a kill, a full
// disk or a failed check, and "installed" is only said of a tree that passed
// the installer's own check.
//
// A concrete installer drives it in a few lines, once its settings are
// chosen and checked:
//
//   StagedInstall install(this);
//   install.SetCheckCommand({"Bin/myserver", "--check", "{config}"});
//   if (install.Run() != 0) CleanUpAndExit(1, m_pConsoleUI);
//
// Run, in this order:
//   0. Refuses a non-interactive run (silent or progress-only) whose command
//      line the installer could not take whole (ServerInstaller::
//      CommandLineFault: an option without its value, an empty directory, an
//      entry it does not know), before anything is changed: "ERROR: ...;
//      nothing was installed." through ShowErrorMessage, also when silent.
//      An interactive run has shown the parse's messages and goes on.
//   1. As root, refuses an install directory that another user could change
//      (InstallDirTrust), unless the installer's command line had
//      "--unsafe-install-dir".
//   2. Makes the install directory (mode 0755) when it is missing and takes
//      its lock (DirectoryLock, the launcher's lock too) for the rest of the
//      process; another installation into it is refused. As root, the
//      directory is checked again once it exists (another user may have
//      made it first).
//   3. Finishes or undoes what a killed earlier run left in the directory's
//      stage ("<dir>/.orvex-setup") and says which.
//   4. BeforeStaging(): the installer's own last refusals.
//   5. Stages, in "<dir>/.orvex-setup/new": the payload tree (the current
//      directory, which is the work directory, without "Bin/setup"), the
//      server config file m_szConfigFile (GetConfigFileText), the accounts'
//      password files (Accounts(), after GenerateRandomPasswords()), and
//      whatever StageFiles() adds.
//   6. Checks the staged tree (CheckTree), with a config file of its own
//      whose text names the staged tree as the install directory.
//   7. Swaps the staged entries in by renames under a journal, with SIGINT,
//      SIGTERM and SIGHUP held back: each top-level entry of the stage
//      replaces the install directory's entry of that name, and the password
//      databases (the directories Accounts() names) are merged, never
//      replaced. The earlier "Bin", "Plugins", "Lib", m_szConfigFile and
//      m_szDefaultConfigFile, and the entries given to AddEntry with a
//      backup, are kept as "<name>.old" (one generation), none of them when
//      m_bBackupOldFiles is 0 ("-nb").
//   8. Checks the installed tree with its real config file and commits; on a
//      failed check, a failed rename or a signal that arrived meanwhile, every
//      earlier entry is put back.
//
// Messages go through the installer's console: refusals and failures with
// ShowErrorMessage (also in a silent run), each ending with what the install
// directory now holds ("the earlier installation in <dir> is unchanged", "...
// was put back", "nothing was installed in <dir>", "<dir> holds the new
// installation"); progress lines ("Copying files to <dir>...", the recovery
// of an earlier run) with ShowMessage unless silent. Entries that could not be
// removed are named in a warning (shown also in a silent run), and do not
// stop the installation. Recovery, swap and rollback never follow a link
// that someone put into the install directory (see InstallTransaction).
//
// Signals: when the process has no InstallSignals handler yet, Run installs
// one (work directory: the current directory) so that an interrupt before
// the swap removes the stage and the work directory; see InstallSignals.
//
// Results: 0/-1 done/failed. Single-threaded; one Run per object.
#ifndef INSTALLER_STAGEDINSTALL_H_
#define INSTALLER_STAGEDINSTALL_H_

#include <stddef.h>

#include <string>
#include <vector>

class ConsoleUI;
class InstallTransaction;
class ServerInstaller;

class StagedInstall {
 public:
  // One password file written into the stage: "<szDb>/users/<szUser>", the
  // digest entry of szPassword for szRealm (PasswordTool::AddPasswordFileEntry).
  struct Account {
    std::string szDb;
    std::string szUser;
    std::string szPassword;
    std::string szRealm;
  };

  // pInstaller: the installer whose settings are installed; not owned, and
  // it outlives this object. REQUIRES: its Init() has run (Run speaks
  // through its console).
  explicit StagedInstall(ServerInstaller* pInstaller);
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;
  virtual ~StagedInstall();

  // The check of a tree: argv[0] is the program; a relative path is taken
  // inside the tree checked ("Bin/medserver"), a bare name is searched on
  // PATH ("grep"), an absolute path stays. In every entry "{config}"
  // stands for the config file's path and "{tree}" for the tree's. It passes
  // when it ends with status 0; its output (standard output and error) is
  // shown when it fails, and kept for CheckOutput when it passes. Without a
  // check command (and without an override of CheckTree) nothing is checked.
  void SetCheckCommand(const std::vector<std::string>& argv);

  // An entry of the install directory that the new installation replaces
  // besides the payload's own entries: a staged one of that name (from
  // StageFiles) takes its place, or, when the stage has none, the earlier
  // entry goes. bBackup: kept as "<szName>.old" (unless "-nb"). szName is a
  // plain name inside the install directory.
  void AddEntry(const std::string& szName, bool bBackup);

  // The whole install (steps 1 to 8 above). 0 when the new installation is in
  // place and passed its check; -1 when it is not (the reason shown, the
  // install directory as it was, or as the earlier run's recovery left it).
  int Run();

  // The installed tree's check output, after Run returned 0.
  const std::string& CheckOutput() const { return m_szCheckOutput; }

  // Writes szText into a new file szPath of mode nMode (less the umask),
  // created exclusively and never through a link: for StageFiles. 0, or -1
  // with errno set and nothing left at szPath.
  static int WriteNewFile(const std::string& szPath, const std::string& szText, int nMode);

  // 1 when szDir holds an installation: its "Bin" or its server config file
  // szConfigFile (m_szConfigFile) is there, as an entry of any kind; else 0.
  // Run tells an upgrade from a first install so.
  static int HoldsInstallation(const std::string& szDir, const std::string& szConfigFile);

 protected:
  // --- Steps that a derived class may replace. ---

  // Called once the directory is locked and an earlier run's leftovers are
  // dealt with, before anything is staged. -1 refuses (the override shows
  // why; nothing has changed); default 0.
  virtual int BeforeStaging();

  // The accounts written into the stage. Default: the administrator
  // (m_szAdminUserID, m_szAdminPassword, m_szAdminRealm) in "adm_b_db", when
  // the user name and password are set.
  virtual std::vector<Account> Accounts();

  // Called with the staged tree's path once the payload, the config file and
  // the accounts are in it: files of the installer's own. 0, or -1 (the
  // override shows why); default 0.
  virtual int StageFiles(const std::string& szTree);

  // Checks szTree with config file szConfig: 0 passes (what the check said in
  // *pOutput), -1 fails (the reason shown). Default: the check command.
  virtual int CheckTree(const std::string& szTree, const std::string& szConfig,
                        std::string* pOutput);

  // The installer's console, for the messages of an override.
  ConsoleUI* Console() const;

  ServerInstaller* m_pInstaller;

 private:
  // The parts of Run; each shows its own failure and returns 0/-1.
  int RefuseCommandLine();
  int CheckTrust();
  int PrepareInstallDir(InstallTransaction& tx);
  int LockInstallDir();
  int RecoverEarlierRun(InstallTransaction& tx);
  int Stage(InstallTransaction& tx);
  int CopyPayload(const std::string& szTree);
  int WriteAccounts(const std::string& szTree);
  int CheckStaged(InstallTransaction& tx);
  int Plan(InstallTransaction& tx);
  int SwapIn(InstallTransaction& tx);
  int Released(const std::string& szNow, int nResult);
  void ShowNotes(const InstallTransaction& tx);

  std::string m_szDir;  // the install directory, absolute
  std::vector<std::string> m_checkArgv;
  std::vector<std::pair<std::string, bool>> m_extraEntries;
  std::vector<Account> m_accounts;  // from Accounts(), once staged
  std::string m_szCheckOutput;
  std::string m_szUnchanged;  // what a failure before the swap leaves
  int m_bEarlier;
  int m_bMadeDir;
  int m_nLockFd;
  size_t m_nNotesShown;  // the transaction's notes shown so far
};

#endif  // INSTALLER_STAGEDINSTALL_H_
