// Uninstaller: what "<install dir>/uninstall" does. It compares an install
// directory with the manifest its last install left there
// (InstallManifest), and takes the installation away: exactly the entries
// the manifest names that are as the install left them. It keeps the users'
// data entries, the password databases, the entries the administrator
// added and every entry changed since the install (named in a warning),
// unless asked to purge, and it never removes anything but the manifest's
// entries (with --purge also the installer's ".old" backups of them).
//
// An uninstall is a transaction of its own. It first renames the manifest
// to ".orvex-uninstall" (so that no installer takes a half-removed tree for
// an installation), removes entries one at a time (an unlink or rmdir each,
// what a directory holds before the directory), removes the uninstaller,
// and removes the renamed manifest last. Every step can be done again, so a
// run killed at any moment leaves a tree that the next run finishes: it
// reads ".orvex-uninstall" when there is no manifest. Every entry is reached
// from a descriptor of the install directory without following any link
// (NoFollowPath): a link planted where a directory was is an entry changed,
// kept and named, never a way out of the directory.
//
// It takes the installer's lock (DirectoryLock) for the whole run; run by
// root, an uninstall refuses a directory that another user can change
// (InstallDirTrust). A stop command recorded by the installer
// (StagedInstall::SetStopCommand) runs after the question and before
// anything is removed; when it fails, nothing is removed.
//
// Messages go through the console: the plan and results with ShowMessage,
// refusals, failures and warnings with ShowErrorMessage (all on standard
// output). Single-threaded; one Run per object.
#ifndef TOOLS_UNINSTALL_UNINSTALLER_H_
#define TOOLS_UNINSTALL_UNINSTALLER_H_

#include <string>
#include <vector>

#include "sys/ScopedFd.h"
#include "installer/InstallManifest.h"

class ConsoleUI;

class Uninstaller {
 public:
  // What Run does.
  enum Mode { kUninstall, kVerify, kDryRun };

  // Exit statuses of Run.
  enum {
    kDone = 0,        // uninstalled; verify: the tree is as installed
    kFailed = 1,      // refused, not confirmed, stop failed, or something stayed
                      // that was to go; verify: an entry differs
    kNoManifest = 2,  // the directory holds no manifest
  };

  // The renamed manifest of an uninstall that has begun.
  static const char kRemovingName[];

  struct Options {
    int nMode = kUninstall;
    bool bYes = false;    // do not ask
    bool bPurge = false;  // remove the kept entries too
    std::string szDir;    // the install directory, absolute
  };

  // pConsole: where messages go and the question is asked; not owned, and
  // it outlives this object.
  explicit Uninstaller(ConsoleUI* pConsole);
  Uninstaller(const Uninstaller&) = delete;
  Uninstaller& operator=(const Uninstaller&) = delete;

  // Verifies, shows or does the uninstall of opts.szDir as opts say, and
  // returns the exit status (kDone, kFailed, kNoManifest).
  //  kVerify: prints one line per entry that differs from the manifest
  //    ("changed: <path> (<how>)", "missing: <path>", "added: <path>"),
  //    leaving out what data entries and password databases hold, and a
  //    last line with the result.
  //  kDryRun: prints what an uninstall would remove ("remove: <path>") and
  //    keep ("keep: <path> (<why>)"); changes nothing.
  //  kUninstall: prints the same, asks "Remove ...? (yes/no)" unless
  //    opts.bYes (end of input or "no": nothing is removed, kFailed), runs
  //    the stop command, removes, and ends with what the directory holds.
  int Run(const Options& opts);

 private:
  enum Action { kRemove, kKeepChanged, kKeepData, kKeepAdded, kGone };
  struct Item {
    std::string szPath;  // relative to the install directory
    std::string szType;  // the manifest's type, or "added"
    int nAction;
    std::string szWhy;  // how it changed / why it is kept
  };

  int Refused(const char* szFormat, const std::string& szWhat);
  int OpenDir();
  int LoadManifest();
  void Classify(const InstallManifest::Entry& e, Item* pItem);
  void FindAdded(const std::string& szDir, std::vector<Item>* pAdded);
  bool IsBackup(const std::string& szName) const;
  void MakePlan();
  bool Goes(const Item& item) const;
  int Verify();
  void ShowPlan();
  int Confirm();
  int Stop();
  int RemoveItem(const Item& item);
  int Remove();

  ConsoleUI* m_pConsole;
  Options m_opts;
  ScopedFd m_dirFd;
  InstallManifest m_manifest;
  bool m_bResumed;                    // an earlier uninstall had begun
  std::vector<Item> m_items;          // the manifest's entries and the added ones
  std::vector<std::string> m_stayed;  // what was to go and stayed, with why
};

#endif  // TOOLS_UNINSTALL_UNINSTALLER_H_
