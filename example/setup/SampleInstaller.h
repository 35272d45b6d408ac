// SampleInstaller: the second-stage installer of the sample server package.
//
// Built on ServerInstaller: it adds a fifth service ("MMS", default 1755,
// installer config key "MMSPort"), writes the server config file that
// Bin/medserver reads, and drives the whole run:
//
//   Run(argc, argv): Init, SetDefaults, ParseCmdLine, the dialogue (or the
//   checks of a non-interactive run), the install, CleanUpAndExit.
//
// It runs inside the launcher's work directory ("./ovsetup"), whose contents
// are the payload tree; the install copies that tree into the install
// directory. A relative install directory is taken relative to the directory
// the user started the package from (the parent of the work directory).
//
// Results: 0/-1 for done/failed, 1/0 for yes/no. Every refusal is shown
// through ShowErrorMessage, also in a silent run; other messages only when
// not silent. Nothing is changed on disk before every setting has been
// checked, and an install changes the install directory all at once or not
// at all; "is installed" is said only after the installed server passed its
// own check ("medserver --check"). Single-threaded; SIGINT, SIGTERM and
// SIGHUP are handled by InstallSignals (see there).
#ifndef EXAMPLE_SETUP_SAMPLEINSTALLER_H_
#define EXAMPLE_SETUP_SAMPLEINSTALLER_H_

#include <string>

#include "installer/ServerInstaller.h"

class SampleInstaller : public ServerInstaller {
 public:
  // Index and default of the sample's own service.
  enum { kMmsPort = kFirstCustomPort, kPortCount = 5 };
  static const int kDefaultMmsPort = 1755;

  SampleInstaller();
  SampleInstaller(const SampleInstaller&) = delete;
  SampleInstaller& operator=(const SampleInstaller&) = delete;
  ~SampleInstaller() override;

  // The whole run; ends the process (0 after an install, non-zero after a
  // refusal, a failure or a declined licence).
  [[noreturn]] void Run(int argc, const char* const* argv);

  // --- Overrides of the framework's steps. ---

  // The framework's Init, then names entry 4 "MMS" and puts in a console
  // that lets the signal handler stop its progress dots.
  void Init() override;

  // The framework's defaults, then MMS 1755, the monitor realm and the
  // administrator and encoder user names ("admin", "encoder").
  void SetDefaults() override;

  // The framework's keys, then this installer's own ("MMSPort") from the same
  // file. Returns -1 when the file cannot be opened (and says so also in a
  // silent run, where the framework's own message is left out).
  int ReadInstallerDefaults(const char* szPath) override;

  // "medserver.cfg": Name=Value lines for the server, no password in it. A
  // new array; the caller releases it with delete[].
  char* GetConfigFileText() override;

  // Removes the work directory and nothing else: the second stage is never
  // installed ("<szInstallDir>/Bin/setup" of an install directory is not
  // this run's to remove).
  void CleanUp(const char* szInstallDir) override;

  // Notes the MMS port typed at its question ("MMSPort") for
  // "--save-answers".
  void SaveOwnAnswers() override;

 protected:
  // --- Dialogue (SampleInstallerDialogue.cpp). ---

  // Welcome, licence, install directory, administrator, ports, summary and
  // confirmation. Returns 0 to install, or ends the process (declined,
  // cancelled, end of input).
  int RunDialogue();
  // Unless it was accepted on the command line, asks for the licence; ends
  // the process when it is declined or cannot be read.
  void AcceptLicence();
  // Pages "license.txt" and asks whether the user accepts it. 1 accepted,
  // 0 declined or end of input, -1 when the text cannot be read.
  int AskLicence();
  // Asks until a usable directory is given; 0, or -1 at end of input.
  int AskInstallDir();
  // Asks for port entry nIndex until a valid, free port is given and assigns
  // it; 0, or -1 at end of input.
  int AskPort(int nIndex);
  // Asks a yes/no question; 1 yes, 0 no, -1 end of input. An empty answer
  // takes bDefault.
  int AskYesNo(const char* szQuestion, int bDefault);
  // Writes the settings that will be installed.
  void ShowSummary();

  // --- Checks (SampleInstallerChecks.cpp). ---

  // 1 when m_szInstallPath can be installed into; else 0, with the reason
  // in szWhy (room for nWhy bytes).
  int InstallDirUsable(char* szWhy, int nWhy);
  // 1 when the install directory holds an earlier installation.
  int HasEarlierInstallation() const;
  // 1 when entry nIndex may hold nPort (valid, no other assigned entry holds
  // it, nothing on this machine listens on it); else 0 with the reason.
  int PortUsable(int nIndex, int nPort, char* szWhy, int nWhy);
  // Every user name, realm, given password and the logging style, as the
  // server and a Digest login will need them. 0 when all pass; else -1
  // after showing the first refusal.
  int CheckValues();
  // The checks of a non-interactive run: acceptance, install directory,
  // CheckValues, every port (assigned in table order). 0 when all pass; else
  // -1 after showing the first refusal.
  int CheckNonInteractive();

  // --- The install (SampleInstallerInstall.cpp). ---

  // The install through SampleStagedInstall (see StagedInstall): it makes
  // and locks the install directory, recovers what a killed earlier run
  // left, refuses while the earlier server runs, stages the new tree with
  // config and password files, checks the staged server, swaps it in,
  // checks the installed server and commits (or rolls back). Then shows the
  // server's line (unless silent). 0 done, -1 failed (the message shown;
  // the install directory as it was).
  int Install();
  // -1 (shown) when the Admin port of the earlier installation's config is
  // in use, else 0.
  int CheckEarlierServerStopped();
  // In an unattended run, writes tree's "generated-passwords.txt" (mode
  // 0600, made anew, never through a link) with the passwords this run
  // generated, if any. 0/-1 (shown).
  int WriteGeneratedPasswords(const std::string& tree);
  // Shows the generated passwords once (interactive runs).
  void ShowGeneratedPasswords();
  // Shows how to reach the installed server.
  void ShowFinish();

  // Why szUser cannot name a password file and a Digest login (empty, "."
  // or "..", a '/', a control character, '"' or '\', too long), or null
  // when it can. The text is static.
  static const char* UserNameProblem(const char* szUser);
  // 1 when standard input has ended (or failed), so that a question that got
  // no answer is not asked again.
  static int InputEnded();

  // Shows the message and ends the run with nStatus through CleanUpAndExit.
  [[noreturn]] void Fail(int nStatus, const char* szFormat, ...)
      __attribute__((format(printf, 3, 4)));

  // --- Fields. ---
  char* m_szMonitorUserID;  // "monitor"
  char* m_szMonitorRealm;   // "<server name>.MonitorRealm"
  char* m_szWorkDir;        // absolute path of the work directory
  char* m_szStartDir;       // its parent: where the package was started
  int m_bGeneratedAdmin;    // which passwords this run generated
  int m_bGeneratedEncoder;
  int m_bGeneratedMonitor;
  std::string m_szMmsAnswer;  // the MMS port as typed; "" when left as shown

  friend class SampleStagedInstall;
};

#endif  // EXAMPLE_SETUP_SAMPLEINSTALLER_H_
