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
// committed one, removes a stage that never got a journal, and removes what
// a run killed while it removed its stage left (".orvex-setup.installed" or
// ".orvex-setup.undone": the stage renamed once its outcome was sure).
//
// Nothing is looked up by path but the install directory itself: it is
// opened once, as given (links on the way are followed), and every later
// step works relative to descriptors of directories opened without
// following links. An entry of the plan or the journal whose parent is a
// link or not a directory is refused, so that nothing outside the install
// directory is written or removed, whoever else can write in it. The stage
// must be a directory of this user that no one else may use.
//
// What cannot be removed (an immutable file in an earlier "<name>.old" or in
// an entry given up without a backup) does not stop the installation: what
// can go goes, the rest is left in the install directory under a visible
// name ("<name>.old.unremovable", "<name>.unremovable",
// "orvex-setup.unremovable", numbered when taken) and Notes() says so.
//
// Results: 0 done, -1 failed with errno set and Why() telling which entry
// and why, and how to go on. Nothing here prints; the caller shows Why()
// and Notes(). Single-threaded; the caller holds signals back while Swap,
// Rollback and Commit run.
#ifndef INSTALLER_INSTALLTRANSACTION_H_
#define INSTALLER_INSTALLTRANSACTION_H_

#include <string>
#include <vector>

#include "sys/ScopedFd.h"

class InstallTransaction {
 public:
  // The stage's name inside the install directory.
  static const char kStageName[];

  // What Recover found. kLeftoversRemoved: a stage that never got a
  // journal (nothing was changed). kRemovedAfterFinish, kRemovedAfterUndo: a
  // run was stopped while it removed its stage, after its swap was
  // committed (the directory holds its new installation) or undone (the
  // directory holds the earlier one); what was left of the stage is gone.
  enum Recovery {
    kNothing = 0,
    kRolledBack = 1,
    kFinished = 2,
    kLeftoversRemoved = 3,
    kRemovedAfterFinish = 4,
    kRemovedAfterUndo = 5
  };

  // szInstallDir: the absolute path of the install directory, opened when
  // an operation first needs it (so it may be made after construction).
  explicit InstallTransaction(const std::string& szInstallDir);
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;
  ~InstallTransaction();

  // Finishes or rolls back what an earlier run left in the stage and
  // removes the stage. Returns a Recovery value, or -1 when the stage could
  // not be dealt with (Why() says which entry, why and what to do; parts
  // that could be dealt with are, the rest stays for the next run); the
  // install directory must then not be changed. Call it before Begin, on
  // the same object or another.
  int Recover();

  // "<install dir>/.orvex-setup" and its "new" tree, for the caller to
  // stage files in and for a signal handler to remove.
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

  // Undoes a completed Swap and removes the stage. 0 when the earlier
  // entries are all back (a stage that cannot be removed is then a note).
  int Rollback();

  // Marks the swap done (from here on Recover finishes it), makes the ".old"
  // backups and removes the stage. 0 when that is done, notes or not; -1
  // when a backup could not be made: the new installation is in place and
  // the next Recover finishes it.
  int Commit();

  // Removes the stage before any Swap: the install directory is unchanged.
  // 0, also when what stays of the stage was moved aside with a note.
  int Abort();

  // After a result of -1 or -2: which entry could not be dealt with, why,
  // and how to go on, as one sentence without its full stop (to be shown
  // as "ERROR: <Why>."). "" after success.
  const std::string& Why() const { return m_szWhy; }

  // The leftovers met so far by this object, one sentence each (with its
  // full stop, no newline): the entry that cannot be removed, why, and
  // where what stays is left.
  const std::vector<std::string>& Notes() const { return m_notes; }

 private:
  struct Entry {
    std::string szName;
    bool bHadOld;  // the install directory held the entry when planned
    bool bHasNew;  // the stage holds a new one
    bool bBackup;
  };

  // The stage's files: the journal while the swap may be unfinished, the
  // same once it is done, and the journal being written.
  static const char kJournal[];
  static const char kCommitted[];
  static const char kJournalTmp[];
  // The stage's names while it is removed after a committed swap and after
  // an undone one.
  static const char kEndedNew[];
  static const char kEndedOld[];

  // The plan in the journal's text form, and back
  // (InstallTransactionJournal.cpp).
  std::string JournalText() const;
  static int ParseJournal(const std::string& szText, std::vector<Entry>* pEntries);
  int ReadJournal(const char* szName, std::vector<Entry>* pEntries);
  int WriteJournal();

  // The descriptors: the install directory (opened once), the stage and
  // its "new" and "old" directories. 0, or -1 with Why() set.
  int OpenInstallDir();
  int OpenStage(const char* szName = kStageName);
  int OpenStageParts();

  // The steps, idempotent, each telling from the file system how far it got.
  int RollBackEntries(const std::vector<Entry>& entries, const char* szWho);
  int FinishEntries(const std::vector<Entry>& entries);
  // Makes the earlier entry in slot szSlot of "old" the backup szLeaf
  // ".old" in nParentFd: 1 done, 0 when it is to be given up (a note says
  // why), -1 when it stays in the stage for the next Recover (Why() set).
  int KeepBackup(const Entry& e, int nParentFd, const std::string& szLeaf,
                 const std::string& szSlot);
  // Removes the earlier entry in slot szSlot; what cannot go is moved to
  // "<szLeaf>.unremovable" in nParentFd (-1: left in the stage), with a
  // note.
  void GiveUp(const Entry& e, int nParentFd, const std::string& szLeaf, const std::string& szSlot);
  // Removes the stage. Once the swap is committed or undone (a journal
  // tells which), the stage is first renamed to the name of its outcome
  // (kEndedNew, kEndedOld), so that a kill while it is removed leaves a name
  // that still says what the install directory holds.
  int RemoveStage();
  int RemoveTree(const std::string& szName);
  int RemoveEnded(const char* szName, int* pFound);
  // RemoveStage after the install directory is as it should be: what stays
  // becomes a note.
  void CloseOut();
  int MergeAt(const std::string& szName);

  // The first failure of an operation is the one Why() tells.
  void Fail(const std::string& szWhy);

  std::string m_szDir;
  std::string m_szStage;
  ScopedFd m_dir;
  ScopedFd m_stage;
  ScopedFd m_new;
  ScopedFd m_old;
  std::vector<Entry> m_entries;
  std::string m_szWhy;
  std::vector<std::string> m_notes;
};

#endif  // INSTALLER_INSTALLTRANSACTION_H_
