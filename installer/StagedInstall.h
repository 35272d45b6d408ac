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
//      directory, which is the work directory, without "Bin/setup"; on an
//      upgrade without the data entries the install directory holds), the
//      server config file m_szConfigFile (GetConfigFileText; on an upgrade
//      over a config file that is not what the last install wrote, as
//      "<m_szConfigFile>.new" beside the kept one, naming the settings that
//      differ; else with the replaced file's owner, mode and extended
//      attributes), the install directory's password databases with the
//      accounts' password files written over them (Accounts(), after
//      GenerateRandomPasswords(); see KeepPasswordsOnUpgrade; a replaced
//      entry is kept as "<db>/users.old/<user>"), the entries the
//      administrator added inside the directories the payload replaces
//      (those the earlier manifest does not list as the payload's, unless
//      the payload has one of that name; one that cannot be copied is named
//      in a warning, and its earlier directory kept as "<name>.old", also
//      with "-nb"), whatever StageFiles() adds, and
//      the manifest ".orvex-manifest" of the staged tree (InstallManifest),
//      so that it is swapped in and put back with the tree it describes.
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
// of an earlier run, the data kept, a replaced account's backup, the
// entries carried over) with ShowMessage unless silent. Entries that could
// not be removed or carried over are named in a warning, and the kept config
// file in a "Note:" naming the settings that differ (both shown also in a
// silent run); they do not stop the installation. A failed check is "the new
// installation does not pass its own check", with the check's output and how
// it ended; a check ended by an interrupt is not reported as failed.
// Recovery names what the directory holds also when a run was killed while
// it removed its stage. Recovery, swap and rollback never follow a link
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
#include <utility>
#include <vector>

class ConsoleUI;
class InstallManifest;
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
  // stands for the config file's path, "{tree}" for the tree's and "{dir}"
  // for the directory that holds the data entries: the install directory,
  // except in the check of the staged tree of an install that stages its
  // data entries (a first install), where it is that tree. It passes
  // when it ends with status 0; its output (standard output and error) is
  // shown when it fails, and kept for CheckOutput when it passes. Without a
  // check command (and without an override of CheckTree) nothing is checked.
  void SetCheckCommand(const std::vector<std::string>& argv);

  // The command that stops the installed server, recorded in the manifest
  // for "<install dir>/uninstall", which runs it before it removes
  // anything: argv[0] as in SetCheckCommand (a relative path inside the
  // install directory), "{config}" the installed config file, "{tree}" and
  // "{dir}" the install directory. It must end with status 0 when the
  // server is stopped or was not running. Without one nothing is stopped.
  void SetStopCommand(const std::vector<std::string>& argv);

  // The name of the uninstaller in the install directory: the payload's
  // top-level entry that ovpack build adds ("uninstall"). A payload without
  // one installs as before, and Run says that no uninstaller was installed.
  static const char kUninstallerName[];

  // An entry of the install directory that the new installation replaces
  // besides the payload's own entries: a staged one of that name (from
  // StageFiles) takes its place, or, when the stage has none, the earlier
  // entry goes. bBackup: kept as "<szName>.old" (unless "-nb"). szName is a
  // plain name inside the install directory.
  void AddEntry(const std::string& szName, bool bBackup);

  // Declares szName (a plain name inside the install directory) the users'
  // data. On a first install it is staged and swapped in like any entry of
  // the payload. On an upgrade, when the install directory holds it, it is
  // never replaced, moved or removed: the payload's copy is left out of the
  // stage, and a message says the data was kept. The check finds the
  // installed one through "{dir}", the install directory. Not for the
  // password databases (Accounts()), which are merged.
  void AddDataEntry(const std::string& szName);

  // Whether an upgrade keeps the passwords of the accounts that exist
  // already. bKeep 1 (the default): an account of Accounts() whose password
  // the installer did not set (GenerateRandomPasswords made it) and whose
  // entry is in the install directory's database keeps that entry. 0: every
  // account gets the password the installer holds, generated or not.
  void KeepPasswordsOnUpgrade(int bKeep) { m_bKeepPasswords = bKeep; }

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

  // The installer, not owned. The run reads its settings only through its
  // public read-only accessors (ServerInstaller::InstallPath, ConfigFile,
  // IsSilent, AdminUserID, ChosenSettings, ...), as an override may, and
  // calls the operations that write the stage (CreateConfigFile,
  // GenerateRandomPasswords, ConfigFileTextFor).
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
  // The steps that keep what the users made (StagedInstallUpgrade.cpp).
  void LoadEarlierManifest();
  int LeaveOutData(const std::string& szTree);
  int MergeInstalledAccounts(const std::string& szTree);
  int KeepReplacedEntry(const std::string& szTree, const Account& a, const std::string& szEarlier);
  int KeepEditedConfig(const std::string& szTree);
  int CarryConfigAttributes(const std::string& szTree);
  int CarryAddedEntries(const std::string& szTree);
  int CarryAddedBelow(const std::string& szTree, const std::string& szRel);
  int WriteManifest(const std::string& szTree);
  void AddSettings(InstallManifest* pManifest);
  // Adds to pManifest the entries the swap leaves in place that szTree does
  // not hold, and to pKept the names Describe is to pass over.
  void AddKeptEntries(const std::string& szTree, InstallManifest* pManifest,
                      std::vector<std::pair<std::string, std::string>>* pKept);
  bool IsDataEntry(const std::string& szName) const;
  bool IsGenerated(const std::string& szPassword) const;
  int Plan(InstallTransaction& tx);
  int SwapIn(InstallTransaction& tx);
  int Released(const std::string& szNow, int nResult);
  void ShowNotes(const InstallTransaction& tx);

  std::string m_szDir;  // the install directory, absolute
  std::vector<std::string> m_checkArgv;
  std::vector<std::string> m_stopArgv;
  std::vector<std::pair<std::string, bool>> m_extraEntries;
  std::vector<Account> m_accounts;  // from Accounts(), once staged
  std::vector<std::string> m_dataEntries;
  std::vector<std::string> m_generated;    // passwords GenerateRandomPasswords made
  InstallManifest* m_pEarlierManifest;     // the install directory's, or null; owned
  int m_bHadManifest;                      // 1 read, 0 none, -1 unreadable
  std::string m_szConfigWritten;           // the config text this run wrote
  std::vector<std::string> m_carried;      // entries carried over, relative
  std::vector<std::string> m_carryFailed;  // top-level entries kept as ".old" for them
  int m_bDataKept;                         // a data entry stays in the install directory
  int m_bKeepPasswords;
  std::string m_szCheckOutput;
  std::string m_szUnchanged;  // what a failure before the swap leaves
  int m_bEarlier;
  int m_bMadeDir;
  int m_nLockFd;
  size_t m_nNotesShown;  // the transaction's notes shown so far
};

#endif  // INSTALLER_STAGEDINSTALL_H_
