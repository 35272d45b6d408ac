// ServerInstaller: the abstract base of a second-stage installer.
//
// The object holds every setting of an installation (install directory,
// accounts and realms, service ports, config file names, logging style,
// behaviour flags), gives them their defaults and provides the steps that a
// concrete installer drives:
//
//   Init(); SetDefaults(); ParseCmdLine(argc, argv);
//   ... its own dialogue, the port operations, the install tree operations ...
//   CleanUpAndExit(status, m_pConsoleUI);
//
// Every step is virtual and the framework calls its own steps through the
// object, so a derived class may replace any one of them. Only the port,
// host-name, banner and install-directory tools are not virtual.
//
// The installer runs in the work directory "ovsetup", in the directory where
// the package was started. A relative install directory names a directory
// there, in every operation that uses it (InstallDirFor).
//
// Result conventions: 1/0 answer yes/no (ValidPort, PortInUse, CheckDupePort);
// 0/-1 mean done/failed (ReadInstallerConfigItems, BackupIfPresent, ...).
// The three tree operations BackupOldFiles, CreateConfigFile and
// UpdatePasswordDatabases return nothing; each leaves its 0/-1 for
// LastTreeResult(), which a caller asks before it goes on.
// Messages go through m_pConsoleUI (ShowMessage / ShowErrorMessage, both to
// standard output); nothing is shown when it is null.
//
// Ownership: the object owns the port table, the ConsoleUI, m_szConfigFile and
// m_szDefaultConfigFile and releases them in its destructor. Every other text
// field lives until the process ends; replacing a text never releases the old
// one. Single-threaded.
#ifndef INSTALLER_SERVERINSTALLER_H_
#define INSTALLER_SERVERINSTALLER_H_

#include <string>
#include <utility>
#include <vector>

class ConsoleUI;

// One entry of the port table: a service and its TCP port.
struct InstPort {
  int nPort;           // port number; 0 while none has been put in
  int bSet;            // 1 once a port was assigned; only these count as dupes
  const char* szName;  // service name, not owned; null when unnamed
};

class ServerInstaller {
 public:
  // One entry of a config-file key table; a table ends with a null szName.
  struct InstCfgItem {
    const char* szName;  // the key, compared without regard to case
    void* pValue;        // kind 0: char**; kinds 1 and 2: int*; null: ignored
    int nType;           // 0 text, 1 flag, 2 port
  };
  enum { kCfgText = 0, kCfgFlag = 1, kCfgPort = 2 };

  // Port-table indices fixed by the framework; entries from kFirstCustomPort
  // on belong to the concrete installer.
  enum { kMonitorPort = 0, kRtspPort = 1, kHttpPort = 2, kAdminPort = 3, kFirstCustomPort = 4 };

  // Sets every pointer to null and every flag to 0 except m_bBackupOldFiles
  // (1). m_nPorts is left to the concrete installer.
  ServerInstaller();
  ServerInstaller(const ServerInstaller&) = delete;
  ServerInstaller& operator=(const ServerInstaller&) = delete;

  // --- Virtual operations, in their fixed slot order. ---

  // Deletes the ConsoleUI, the port table, m_szConfigFile and
  // m_szDefaultConfigFile, in this order, nulling each.
  virtual ~ServerInstaller();

  // Allocates the port table (m_nPorts entries, all zero), names entries 0-3
  // "Monitor", "RTSP", "HTTP", "Admin", and creates the ConsoleUI.
  // REQUIRES: m_nPorts >= 4.
  virtual void Init();

  // Server name, install directory, ports, config file names, logging style
  // and realms, in this order. Overwrites what the command line or an
  // installer config file set, so it runs before them.
  virtual void SetDefaults();

  // Parses the installer's command line (argv[0] is the program's path).
  // May end the process through CleanUpAndExit (version, help, unreadable
  // installer config file). Reads argv only, never writes into it; a program
  // hands main's argv over as const_cast<const char**>(argv).
  virtual void ParseCmdLine(int argc, const char** argv);

  // A random port in [lo, hi) that no entry of the table holds and that is
  // none of the excluded ports. Builds the list and calls GenerateRandomPort.
  virtual int RandomPort(int lo, int hi);

  // A random port in [lo, hi) that is neither excluded nor in pInUse (a list
  // ended by 0, read only): lo + r mod (hi - lo), r a non-negative number
  // from the system's generator (getrandom), so runs draw apart without any
  // seeding. Does not end when no such port exists.
  virtual int GenerateRandomPort(int lo, int hi, int* pInUse);

  // Fills each of the admin, encoder and monitor passwords that is null with a
  // new random password, in this order. Shows nothing. A field stays null
  // when the system's generator cannot be read.
  virtual void GenerateRandomPasswords();

  // In the install directory: creates the four subdirectories of "adm_b_db"
  // (mode 0755 less the umask) and writes the administrator's password file.
  // A user name that PasswordTool::UserNameIsOK refuses is shown (also when
  // silent) and nothing is made. LastTreeResult() is then 0 when the
  // administrator's file was written, else -1.
  virtual void UpdatePasswordDatabases();

  // Writes GetConfigFileText() into szFile (relative names inside the install
  // directory): into a new file beside it, created exclusively, then renamed
  // over szFile. The new file takes the mode of the regular file it replaces,
  // less write permission for others, and its owner and group where the
  // process may give them (root may; others keep their own); without such a
  // file it gets 0644 less the umask. It takes the replaced file's extended
  // attributes too (its POSIX ACLs among them); one that cannot be set is
  // skipped, named in "Warning: the extended attribute <name> (<reason>) of
  // <file> was not carried over to the new file". A link at szFile is
  // replaced, not written through, so another hard link to the old file
  // keeps the old text.
  // LastTreeResult() is then 0 when the file was written; else -1 with
  // "Error creating ..." or "Error writing ..." shown (also when silent), the
  // old file as it was and no new file left behind.
  virtual void CreateConfigFile(const char* szFile);

  // The whole text of the server config file, as a new array; the caller
  // releases it with delete[]. Supplied by the concrete installer.
  virtual char* GetConfigFileText() = 0;

  // Reads the framework's keys from the installer config file at szPath.
  // Returns the result of ReadInstallerConfigItems (0 read, -1 not opened).
  // REQUIRES: Init() has run.
  virtual int ReadInstallerDefaults(const char* szPath);

  // Sets szDir to a new copy of the parent of the current directory ("" for a
  // directory right under the root). When the current directory cannot be
  // read, szDir is left as it was and an error is shown (unless silent).
  virtual void SetDefaultDir(char*& szDir);

  // In the install directory: moves "Bin", "Plugins", "Lib" and the two
  // config files aside to "<name>.old". Does not consult m_bBackupOldFiles.
  // LastTreeResult() is then 0 when every entry present was moved aside; -1
  // when the install directory could not be entered or an entry present
  // stayed, each such entry shown (unless silent) with "Error moving <name>
  // aside ...".
  virtual void BackupOldFiles();

  // Removes "<szName>.old", then renames szName to it. Shows nothing.
  // Returns 0 when the entry was moved aside, -1 when not.
  virtual int BackupIfPresent(const char* szName);

  // Removes the work directory and "<szInstallDir>/Bin/setup", from the
  // parent directory; retries in the background 2 s later if needed. The
  // install directory is taken by InstallDirFor's rule and quoted for the
  // shell; a null or empty szInstallDir removes the work directory alone, and
  // so does one too long for the 4,096-byte command (with an error shown
  // unless silent).
  virtual void CleanUp(const char* szInstallDir);

  // Shows "Cleaning up installation files..." with dots (unless silent), calls
  // CleanUp(m_szInstallPath) and ends the process with nStatus. A null pUI
  // shows nothing. An override must end the process too. A call through the
  // object is a virtual call, which compilers do not take for one that never
  // returns: a function of the installer's own that must not return ends with
  // Exit() instead.
  [[noreturn]] virtual void CleanUpAndExit(int nStatus, ConsoleUI* pUI);

  // Runs szCmd through the shell and waits; returns what system() reports
  // (the wait status, -1 when the shell cannot be started; for a null szCmd,
  // nonzero when there is a shell). An interruption kills the command.
  virtual int System(const char* szCmd);

  // Applies the key table pItems to the Name=Value lines of szPath, echoing
  // each recognised key through pUI when it is not null. Returns 0 when the
  // file was read, -1 when it could not be opened (errno left as open left
  // it) or is not a regular file (errno EISDIR for a directory, else EINVAL).
  virtual int ReadInstallerConfigItems(const char* szPath, const InstCfgItem* pItems,
                                       ConsoleUI* pUI);

  // Called by SaveAnswers just before it writes: an installer that asks
  // questions of its own (keys the framework does not read, such as
  // "MMSPort") notes their answers here with NoteAnswer. Does nothing.
  virtual void SaveOwnAnswers();

  // --- Non-virtual members. ---

  // CleanUpAndExit(nStatus, m_pConsoleUI) through the object; should an
  // override return, the process ends with nStatus all the same. Marked so
  // that a wrapper of the installer's own may be [[noreturn]] too.
  [[noreturn]] void Exit(int nStatus);

  // --- The product an installer installs and its services. ---
  //
  // An installer that calls none of these is the Orvex server's: its banner,
  // usage, port table (Monitor, RTSP, HTTP, Admin and m_nPorts entries in
  // all), answer-file keys and "medserver.cfg" stay as they are.

  // The product named by the version banner and the help request:
  // "--version" shows "\n<szName> (<szVersion>) Installer", and "--help"
  // shows, after the usage line, szHelp (when not null) on standard error.
  // The texts are copied; null name or version leave Orvex's. Call it before
  // ParseCmdLine.
  void SetProduct(const char* szName, const char* szVersion, const char* szHelp);

  // The banner "--version" shows: the product's once SetProduct gave one,
  // else VersionBanner(). Built when asked, the same text until SetProduct
  // is called again; owned by the object.
  const char* ProductBanner();

  // Declares one service of the installer's own, before Init: its name (as
  // messages give it), its default port (1..65535, or kRandomPort for one
  // drawn from 10000 to 29999 by RandomPort, none that another service
  // holds) and the answer-file key of its port (say "KvdPort"). Services
  // take the port-table entries 0, 1, ... in the order declared, and once
  // one is declared the table holds the declared ones alone: Init sets
  // m_nPorts to their number, names the entries after them, SetDefaults
  // puts in their default ports (assigning none; CheckServicePorts or
  // SetInstPort does), ReadInstallerDefaults reads their keys instead of
  // MonitorPort, RTSPPort, HTTPPort and AdminPort. Texts are copied.
  // Returns 0, or -1 (nothing declared) when Init has run, a text is null
  // or empty, or the port is neither 1..65535 nor kRandomPort.
  enum { kRandomPort = 0 };
  int DeclareService(const char* szName, int nDefaultPort, const char* szCfgKey);

  // The name of the server config file (m_szConfigFile), a plain file name
  // inside the install directory such as "kvd.conf": SetDefaults takes it
  // instead of "medserver.cfg"; called after SetDefaults it replaces the
  // name at once. Copied. Returns 0, or -1 (nothing changed) when szName is
  // null, empty, ".", ".." or holds a '/'.
  int SetConfigFileName(const char* szName);

  // The port rules for every entry of the table, in table order: a number
  // from 1 to 65535, held by no entry assigned before it (CheckDupePort) and
  // by no program of this machine (PortInUse). Each entry that passes is
  // assigned (SetInstPort). At the first that does not, shows "ERROR: the
  // <name> port <n> cannot be used: <why>.\n" (also when silent) and
  // returns -1; else 0.
  int CheckServicePorts();

  // What the command line held that no install should run with: the first
  // destination or "-cfg" option without its value, empty destination or
  // unrecognised entry (entry 1 that is neither an option nor an
  // acceptance value counts) that ParseCmdLine met, as a short text; null
  // when it met none. StagedInstall::Run refuses a non-interactive run for
  // it. An installer with options of its own hands ParseCmdLine only the
  // entries it did not take.
  const char* CommandLineFault() const;

  // --- Answers of an interactive run, for "-cfg" on other machines. ---
  //
  // "--save-answers FILE" asks an interactive run to write the answers that
  // were typed or chosen at its questions into FILE, as installer config
  // lines, so that "-cfg FILE" gives the same answers elsewhere. Values left
  // at their defaults are not written, so each machine makes its own (realms
  // from its host name, say); a password only when the user agreed to it.

  // The file named by "--save-answers", as typed, or null when none was.
  const char* SaveAnswersFile() const;

  // Notes that the user gave szValue at the question whose answer-file key
  // is szKey; a later answer for the same key replaces the earlier one.
  // Copied. Does nothing without "--save-answers".
  void NoteAnswer(const char* szKey, const char* szValue);

  // The answer-file key of port entry nIndex: a declared service's key, else
  // "MonitorPort", "RTSPPort", "HTTPPort" or "AdminPort" for entries 0 to 3;
  // null for other entries, whose keys are the installer's own.
  const char* PortAnswerKey(int nIndex) const;

  // Calls SaveOwnAnswers, then writes the noted answers, one "Key=Value"
  // line each in the order first noted, below a comment line, to the file
  // of "--save-answers" (a relative name lies in the directory the package
  // was started from, as with "-cfg"). The file is created, never replaced
  // and never through a link, with mode 0600. Returns 0 when it was written
  // (and, unless silent, says where) or when no file was asked for; -1 when
  // it exists, cannot be made or written (nothing left of it), or a value
  // cannot be read back from such a line (it begins with a blank, a tab or
  // '=', ends with white space or holds a line break); the reason is shown
  // with ShowErrorMessage, also when silent.
  int SaveAnswers();

  // The result of the tree operation that ran last (BackupOldFiles,
  // CreateConfigFile or UpdatePasswordDatabases): 0 done, -1 failed (the
  // operation has shown why). 0 before any has run. An override of one of
  // them sets m_nTreeResult as the framework's own do.
  int LastTreeResult() const { return m_nTreeResult; }

  // Assigns port nPort to entry nIndex (nPort, bSet = 1). Checks nothing.
  void SetInstPort(int nIndex, int nPort);

  // 1 when an assigned entry other than nSkipIndex holds nPort (szHolder then
  // names it), else 0 (szHolder untouched).
  int CheckDupePort(int nPort, int nSkipIndex, const char*& szHolder);

  // 1 when some program of this machine holds TCP port nPort on 127.0.0.1,
  // else 0 (also when no socket can be made). The probe binds with address
  // reuse, so a listener on 127.0.0.1 or on all addresses counts, while a
  // port held only by the closed connections (TIME_WAIT) of a stopped server
  // that set address reuse, as servers do, does not; a port the probe may not
  // bind (a privileged one) counts when something answers on it.
  int PortInUse(int nPort);

  // 1 when sz is all ASCII digits and names a port 1..65535, else 0. Stores
  // the number (atoi) when sz is all digits.
  static int ValidPort(const char* sz, int& nPort);

  // Hands out a new 1,024-byte buffer (the caller owns it) holding the host
  // name, or empty. Returns 1 when the system gave a name, else 0.
  static int GetLocalHostName(char*& szName);

  // "\n<PackageInfo::VersionString()> Installer"; built on first use, the
  // same pointer on every call, never released.
  static const char* VersionBanner();

  // The one rule for the install directory, whichever way it was given
  // (command line, installer config file, dialogue): a relative szDir lies in
  // the directory the package was started from, the parent of the work
  // directory that is current while the installer runs. Returns it as a new
  // absolute text without trailing '/' ("/" stays), which the caller releases
  // with delete[]; "" stays "" (no directory), null gives null. Every
  // operation of the framework that uses the install directory takes it so.
  static char* InstallDirFor(const char* szDir);

  // Replaces m_szInstallPath by InstallDirFor's form when that differs (the
  // old text is not released). A concrete installer that uses the field
  // itself, say after storing a dialogue answer in it, calls this first.
  void ResolveInstallPath();

  // --- The settings, read-only, for the operations that install them. ---
  //
  // What StagedInstall (and an override of its steps, through its
  // m_pInstaller) reads of the settings. Each gives the field's value at the
  // time of the call, not a copy: the installer's own code, the command
  // line and the dialogue write the fields, so the values are final once
  // the settings are chosen and checked. May be called at any time after
  // construction; the console is null before Init. A text belongs to the
  // installer, the caller never releases it, and it lives as the field's
  // text does (see Ownership above): the config file names until they are
  // replaced or the object goes, every other text until the process ends.
  // A null field gives null. Flags are 0 for no, any other value for yes.

  // m_pConsoleUI: the console the installer owns.
  ConsoleUI* Console() const { return m_pConsoleUI; }

  // m_szInstallPath as given (may be relative: InstallDirFor resolves it).
  const char* InstallPath() const { return m_szInstallPath; }

  // m_szConfigFile and m_szDefaultConfigFile: plain names inside the
  // install directory ("medserver.cfg", "default.cfg").
  const char* ConfigFile() const { return m_szConfigFile; }
  const char* DefaultConfigFile() const { return m_szDefaultConfigFile; }

  // m_bSilent, m_bNonInteractive, m_bBackupOldFiles (0 with "-nb") and
  // m_bAllowUnsafeInstallDir ("--unsafe-install-dir").
  int IsSilent() const { return m_bSilent; }
  int IsNonInteractive() const { return m_bNonInteractive; }
  int BacksUpOldFiles() const { return m_bBackupOldFiles; }
  int AllowsUnsafeInstallDir() const { return m_bAllowUnsafeInstallDir; }

  // The administrator's account (m_szAdminUserID, m_szAdminPassword,
  // m_szAdminRealm) and the encoder's and the monitor's passwords; a
  // password is null until given or made by GenerateRandomPasswords.
  const char* AdminUserID() const { return m_szAdminUserID; }
  const char* AdminPassword() const { return m_szAdminPassword; }
  const char* AdminRealm() const { return m_szAdminRealm; }
  const char* EncoderPassword() const { return m_szEncoderPassword; }
  const char* MonitorPassword() const { return m_szMonitorPassword; }

  // The product installed: the name and version SetProduct gave, else
  // Orvex's (ServerVersion::ProductName, ServerVersion::VersionString).
  // Never null; valid until SetProduct is called again.
  const char* ProductName() const;
  const char* ProductVersion() const;

  // Every setting but the install directory and the passwords, as the
  // installer config file's Key=Value pairs, in this order: AdminUserID,
  // AdminRealm, EncoderUserID, EncoderRealm, ContentRealm (each only when
  // set and not empty), the port of each entry of the table under its key
  // (a declared service's own, else "<entry name>Port"; an unnamed entry is
  // left out), LoggingStyle (when set and not empty), BackupOldFiles,
  // SilentInstall, NonInteractiveInstall and DebugInstall (the numbers
  // held). The caller owns the copy.
  std::vector<std::pair<std::string, std::string>> ChosenSettings() const;

  // GetConfigFileText() as it is with szInstallDir in m_szInstallPath, for
  // a config file that names another tree as the install directory: the
  // field holds a copy of szInstallDir for the call and its own text again
  // afterwards. A new array, which the caller releases with delete[]; null
  // when GetConfigFileText gives null. REQUIRES: szInstallDir is not null.
  char* ConfigFileTextFor(const char* szInstallDir);

  // The subdirectories of a password database ("adm_b_db"), in the order
  // they are made.
  static const char* const kPasswordDbDirs[4];

 private:
  // The parts of ParseCmdLine. ParseEarlyOptions handles version, help and
  // silent acceptance wherever they stand; ParseSetting the option at
  // argv[i], returning the index of the last entry it took; ReadCfgOption
  // the installer config file of "-cfg", ending the process when it cannot
  // be read. Loud: whether the framework's own messages are shown now.
  void ParseEarlyOptions(int argc, const char** argv);
  int ParseSetting(int argc, const char** argv, int i);
  void ReadCfgOption(const char* szFile);
  bool Loud() const;
  // Keeps the first fault of the command line (CommandLineFault).
  void NoteFault(const std::string& szFault);

  // A service declared with DeclareService.
  struct DeclaredService {
    std::string szName;
    int nPort;  // kRandomPort: drawn
    std::string szCfgKey;
  };

 protected:
  // A new text holding the formatted result, of exactly the needed size; the
  // caller owns it and releases it with delete[].
  static char* NewText(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

  // --- Fields, in declaration order. ---
  InstPort* m_pPorts;             // port table, owned; allocated by Init
  int m_nPorts;                   // entries in the table; set before Init
  char* m_szAdminUserID;          // "AdminUserID"
  char* m_szAdminPassword;        // "AdminPassword"; generated when null
  char* m_szAdminRealm;           // "AdminRealm"
  char* m_szEncoderUserID;        // "EncoderUserID"
  char* m_szEncoderPassword;      // "EncoderPassword"; generated when null
  char* m_szEncoderRealm;         // "EncoderRealm"
  char* m_szContentRealm;         // "ContentRealm"
  const char* m_szServerName;     // host name or "OrvexServer", not owned
  char* m_szMonitorPassword;      // "MonitorPassword"; generated when null
  char* m_szConfigFile;           // "medserver.cfg", owned
  char* m_szDefaultConfigFile;    // "default.cfg", owned
  char* m_szInstallerConfigFile;  // "-cfg" file name as typed
  const char* m_szLoggingStyle;   // "LoggingStyle"; "5" by default
  char* m_szHostName;             // 1,024-byte host-name buffer
  char* m_szInstallPath;          // install directory; "DefInstallPath", "-d"
  int m_bNonInteractive;          // "NonInteractiveInstall"
  int m_bSilent;                  // "SilentInstall"
  int m_bAcceptedEULA;            // accepted on the command line
  int m_bBackupOldFiles;          // "BackupOldFiles"; 1 by default
  int m_bDebug;                   // "DebugInstall", "--debug"
  ConsoleUI* m_pConsoleUI;        // owned; created by Init
  // Fields added to the settings above go here, after them.
  int m_nTreeResult;             // 0/-1 of the last tree operation
  int m_bAllowUnsafeInstallDir;  // "--unsafe-install-dir"; 0 by default

  // Product and services; see SetProduct, DeclareService, SetConfigFileName.
  std::string m_szProductName;  // "" for Orvex's
  std::string m_szProductVersion;
  std::string m_szProductHelp;
  std::string m_szProductBanner;  // built by ProductBanner
  std::vector<DeclaredService> m_services;
  std::string m_szConfigFileName;   // "" for "<executable>.cfg"
  std::string m_szCmdLineFault;     // first fault of the command line
  std::string m_szSaveAnswersFile;  // "--save-answers" file as typed; "" for none
  std::vector<std::pair<std::string, std::string>> m_answers;  // NoteAnswer's
};

#endif  // INSTALLER_SERVERINSTALLER_H_
