// InstallTransaction: puts a staged installation in place of the one in an
// install directory so that the directory holds either the whole earlier
// installation or the whole new one, also when the installer is killed.
//
// The new tree is staged in "<install dir>/.orvex-setup/new" (the same file
// system, so every later move is a rename). The plan names the entries of the
// install directory that the new tree replaces. Swap writes a journal of the
// plan, then moves each earlier entry into the stage ("old/<n>") and the new
// one in its place; Rollback undoes that, Commit marks the swap done, turns
// the moved-aside entries that keep a backup into "<name>.old" (an earlier
// "<name>.old" goes) and removes the stage. Recover, at the start of the next
// run, rolls back a swap that a killed run left unfinished, finishes a
// committed one, and removes a stage that never got a journal.
//
// Results: 0 done, -1 failed with errno set. Nothing here prints; the caller
// says what happened. Single-threaded; the caller holds signals back while
// Swap, Rollback and Commit run.
#ifndef INSTALLER_INSTALLTRANSACTION_H_
#define INSTALLER_INSTALLTRANSACTION_H_

#include <string>
#include <vector>

class InstallTransaction {
 public:
  // The stage's name inside the install directory.
  static const char kStageName[];

  // What Recover found.
  enum Recovery { kNothing = 0, kRolledBack = 1, kFinished = 2, kLeftoversRemoved = 3 };

  // szInstallDir: the absolute path of an existing install directory.
  explicit InstallTransaction(const std::string& szInstallDir);
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;
  ~InstallTransaction();

  // Finishes or rolls back what an earlier run left in szInstallDir's stage
  // and removes the stage. Returns a Recovery value, or -1 (errno set) when
  // the stage could not be dealt with; the install directory must then not
  // be changed.
  static int Recover(const std::string& szInstallDir);
  static int Recover(const std::string& szInstallDir, std::string* pWhy,
                     std::vector<std::string>* pNotes);

  // Why the last operation failed.
  std::string Why() const;
  // Entries left where the administrator can see them.
  const std::vector<std::string>& Notes() const { return m_notes; }

  // "<install dir>/.orvex-setup" and its "new" tree.
  const std::string& StageDir() const { return m_szStage; }
  std::string NewTree() const { return m_szStage + "/new"; }

  // The names in the staged directory "new/<szDir>" ("" for the new tree
  // itself), sorted, without "." and "..". 0, or -1 (errno set).
  int NewEntries(const std::string& szDir, std::vector<std::string>* pNames) const;

  // Makes the stage (mode 0700) with an empty new tree. Fails when a stage
  // exists already (Recover first).
  int Begin();

  // Plans entry szName (relative to the install directory, no "." or ".."
  // parts): the staged "new/<szName>" takes its place, or, when the stage has
  // none, the entry is only moved away. bBackup: keep the earlier entry as
  // "<szName>.old" after Commit.
  void Replace(const std::string& szName, bool bBackup);

  // Plans the staged directory "new/<szName>" to be merged into the install
  // directory: what the install directory lacks comes in whole, staged files
  // replace files of the same name, directories are merged alike, and
  // entries that only the install directory has stay. Nothing is kept as
  // ".old". Reads the stage now: call it once the stage is complete.
  int Merge(const std::string& szName);

  // Writes the journal, then moves the entries. Returns 0 when all are in
  // place. On a failure the moves done are undone: -1 when that worked (the
  // stage is then removed, the install directory is as before), -2 when
  // some could not be undone (the stage and its journal stay for Recover).
  int Swap();

  // Undoes a completed Swap and removes the stage.
  int Rollback();

  // Marks the swap done (from here on Recover finishes it), makes the ".old"
  // backups and removes the stage.
  int Commit();

  // Removes the stage before any Swap: the install directory is unchanged.
  int Abort();

 private:
  struct Entry {
    std::string szName;
    bool bHadOld;  // the install directory held the entry when planned
    bool bHasNew;  // the stage holds a new one
    bool bBackup;
  };

  // The plan in the journal's text form, and back.
  std::string JournalText() const;
  static int ParseJournal(const std::string& szText, std::vector<Entry>* pEntries);
  static int ReadJournal(const std::string& szPath, std::vector<Entry>* pEntries);
  int WriteJournal() const;

  // The steps, idempotent, each telling from the file system how far it got.
  static int RollBackEntries(const std::string& szDir, const std::string& szStage,
                             const std::vector<Entry>& entries);
  static int FinishEntries(const std::string& szDir, const std::string& szStage,
                           const std::vector<Entry>& entries);
  static int RemoveStage(const std::string& szStage);
  int MergeAt(const std::string& szName);

  std::string m_szDir;
  std::string m_szStage;
  std::vector<Entry> m_entries;
  std::vector<std::string> m_notes;
};

#endif  // INSTALLER_INSTALLTRANSACTION_H_
