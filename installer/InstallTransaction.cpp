/*
 * Swaps new entries into an install directory by way of a stage directory inside it, so that a run
 * cut short can be undone or finished by a later one. Begin makes the stage, Replace and Merge
 * list names once its "new" tree is filled, and Swap writes that list to a journal before it moves
 * anything. Commit renames the journal, which turns the direction from undoing to finishing;
 * Recover picks the direction by the name it finds. An entry's index in the list names its slot in
 * "old", so the order must not change after Swap begins.
 */
#include "installer/InstallTransaction.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "installer/NoFollowPath.h"

// RemoveTree skips the first character of this name to get a visible one, so it has to begin with
// the dot.
const char InstallTransaction::kStageName[] = ".orvex-setup";
// A stage holding this file has a swap to undo; one holding the next name has a swap to finish.
// Commit renames the one to the other, so a single step decides.
const char InstallTransaction::kJournal[] = "journal";
const char InstallTransaction::kCommitted[] = "committed";
const char InstallTransaction::kJournalTmp[] = "journal.tmp";
// The stage takes one of these two names when its swap is settled and just the removal is left, so
// that a run killed while removing still tells the outcome.
const char InstallTransaction::kEndedNew[] = ".orvex-setup.installed";
const char InstallTransaction::kEndedOld[] = ".orvex-setup.undone";

namespace {

// szName with szWhere, a path inside it ("" for none), appended.
std::string Joined(const std::string& szName, const std::string& szWhere) {
  return szWhere.empty() ? szName : szName + "/" + szWhere;
}

// szName with its last part replaced by szLeaf.
std::string Sibling(const std::string& szName, const std::string& szLeaf) {
  // The slash stays with the directory part: "conf/app.ini" and "x" give "conf/x", while "app.ini"
  // and "x" give "x".
  size_t n = szName.rfind('/');
  return n == std::string::npos ? szLeaf : szName.substr(0, n + 1) + szLeaf;
}

}  // namespace

// Touches nothing on disk; the directory is opened by the first operation that needs it.
InstallTransaction::InstallTransaction(const std::string& szInstallDir)
    : m_szDir(szInstallDir), m_szStage(szInstallDir + "/" + kStageName) {}

// Leaves a stage on disk as it is, so that Recover can still deal with it.
InstallTransaction::~InstallTransaction() = default;

// The first reason wins: the innermost call knows the most, and the broader text its callers add
// afterwards is dropped. Public operations clear m_szWhy before they start.
void InstallTransaction::Fail(const std::string& szWhy) {
  if (m_szWhy.empty()) m_szWhy = szWhy;
}

// Once open, the descriptor is kept, and later steps work relative to it rather than looking the
// path up again.
int InstallTransaction::OpenInstallDir() {
  if (m_dir.valid()) return 0;
  // The one lookup by path: links on the way to the directory are the
  // administrator's choice.
  m_dir.Reset(open(m_szDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (m_dir.valid()) return 0;
  // Saved at once, since building the message may change errno.
  const int nErr = errno;
  Fail("cannot open the install directory " + m_szDir + NoFollowPath::Reason(nErr));
  errno = nErr;
  return -1;
}

// Opens the directory szName as the current stage, dropping the descriptors of an earlier one. A
// missing stage gives -1 with ENOENT and no reason recorded, because RemoveStage takes that case
// as nothing left to do.
int InstallTransaction::OpenStage(const char* szName) {
  m_new.Reset();
  m_old.Reset();
  m_stage.Reset(openat(m_dir.get(), szName, NoFollowPath::kDirFlags));
  const std::string szAgain = "; remove it and run the installer again";
  const std::string szStage = m_szDir + "/" + szName;
  if (!m_stage.valid()) {
    int nErr = errno;
    if (nErr != ENOENT) {
      Fail(szStage + " " + NoFollowPath::NotADirectory(m_dir.get(), szName, nErr) +
           ", not a directory of the installer" + szAgain);
    }
    errno = nErr;
    return -1;
  }
  // In a directory that others may write to, a stage of theirs could name
  // any file.
  struct stat st;
  if (fstat(m_stage.get(), &st) != 0) {
    const int nErr = errno;
    Fail(szStage + " cannot be examined" + NoFollowPath::Reason(nErr));
    m_stage.Reset();
    errno = nErr;
    return -1;
  }
  // Begin makes the stage with mode 0700, which passes; 0750 leaves 050 under the mask and is
  // refused. The check is on the opened descriptor, so the name cannot come to mean another
  // directory afterwards.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Fail(szStage + " belongs to another user or is open to others, so this installer did " +
         "not make it" + szAgain);
    // Closed on refusal, so that a valid m_stage is one that passed this check.
    m_stage.Reset();
    errno = EPERM;
    return -1;
  }
  return 0;
}

// Needs m_stage open. Begin calls it after making the two directories, Recover before it touches
// the entries of a journal.
int InstallTransaction::OpenStageParts() {
  ScopedFd* parts[] = {&m_new, &m_old};
  const char* names[] = {"new", "old"};
  for (int i = 0; i < 2; ++i) {
    parts[i]->Reset(openat(m_stage.get(), names[i], NoFollowPath::kDirFlags));
    if (!parts[i]->valid()) {
      int nErr = errno;
      Fail(m_szStage + "/" + names[i] + " " +
           NoFollowPath::NotADirectory(m_stage.get(), names[i], nErr) +
           " where the installer keeps a directory; once the install directory holds what it "
           "should, remove " +
           m_szStage + " and run the installer again");
      errno = nErr;
      return -1;
    }
  }
  return 0;
}

int InstallTransaction::Begin() {
  m_szWhy.clear();
  if (OpenInstallDir() != 0) return -1;
  // A stage that already exists makes this fail with EEXIST, so what an earlier run left has to go
  // through Recover first.
  if (mkdirat(m_dir.get(), kStageName, 0700) != 0) {
    const int nErr = errno;
    Fail("cannot create " + m_szStage + NoFollowPath::Reason(nErr));
    errno = nErr;
    return -1;
  }
  if (OpenStage() != 0) return -1;  // not the directory just made
  if (mkdirat(m_stage.get(), "new", 0700) != 0 || mkdirat(m_stage.get(), "old", 0700) != 0 ||
      OpenStageParts() != 0) {
    int nErr = errno;
    // Takes effect for a failed mkdirat; when OpenStageParts failed, its own reason is already
    // recorded and stays.
    Fail("cannot create " + m_szStage + NoFollowPath::Reason(nErr));
    CloseOut();
    errno = nErr;
    return -1;
  }
  return 0;
}

// A name listed twice keeps its first entry, and with it the first bBackup.
void InstallTransaction::Replace(const std::string& szName, bool bBackup) {
  for (const Entry& e : m_entries) {
    if (e.szName == szName) return;
  }
  // Whether there is a new version is settled here, so the "new" tree must be filled before the
  // call. A name without one is just moved aside by Swap, which removes it from the installation.
  m_entries.push_back({szName, false, NoFollowPath::Exists(m_new.get(), szName, false), bBackup});
}

int InstallTransaction::NewEntries(const std::string& szDir,
                                   std::vector<std::string>* pNames) const {
  pNames->clear();
  if (!m_new.valid()) {
    errno = EBADF;
    return -1;
  }
  ScopedFd fd;
  std::string szProblem;
  if (NoFollowPath::OpenDir(m_new.get(), szDir, &fd, &szProblem) != 0) return -1;
  DIR* pDir = fdopendir(fd.get());
  if (pDir == nullptr) return -1;
  // The stream owns the descriptor from here on and closedir closes it; without the release it
  // would be closed twice.
  fd.Release();
  while (struct dirent* pEnt = readdir(pDir)) {
    if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
      pNames->push_back(pEnt->d_name);
  }
  closedir(pDir);
  // readdir promises no order; sorting makes the order of the entries, and so their slots,
  // repeatable.
  std::sort(pNames->begin(), pNames->end());
  return 0;
}

int InstallTransaction::Merge(const std::string& szName) {
  if (OpenInstallDir() != 0) return -1;
  return MergeAt(szName);
}

// Goes down only where both trees pass the check, so installed names without a new counterpart
// stay. With conf/a and conf/b installed and conf/b and conf/c new, the entries become conf/b and
// conf/c, and conf/a is not touched. An empty new directory over an installed one adds no entry.
int InstallTransaction::MergeAt(const std::string& szName) {
  if (!NoFollowPath::Exists(m_dir.get(), szName, true) ||
      !NoFollowPath::Exists(m_new.get(), szName, true)) {
    Replace(szName, false);
    return 0;
  }
  std::vector<std::string> names;
  if (NewEntries(szName, &names) != 0) return -1;
  for (const std::string& szChild : names) {
    if (MergeAt(szName + "/" + szChild) != 0) return -1;
  }
  return 0;
}

// Returns 0 when the entries are in place, -1 when the installation is as it was, and -2 when
// undoing failed too; then the stage and its journal stay for Recover.
int InstallTransaction::Swap() {
  m_szWhy.clear();
  if (OpenInstallDir() != 0) return -1;
  if (!m_old.valid()) {
    Fail("the stage " + m_szStage + " was not made");
    errno = EBADF;
    return -1;
  }
  // Looked up before the journal is written, so that the list Recover reads tells which entries
  // had an earlier version.
  for (Entry& e : m_entries) e.bHadOld = NoFollowPath::Exists(m_dir.get(), e.szName, false);
  // Must come before the first move: a run killed between moves then leaves a record to undo them
  // by. If it fails, nothing has moved yet and the stage can go.
  if (WriteJournal() != 0) {
    int nErr = errno;
    Fail("cannot write the journal " + m_szStage + "/" + kJournal + NoFollowPath::Reason(nErr));
    CloseOut();
    errno = nErr;
    return -1;
  }
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& e = m_entries[i];
    // Names may hold slashes but "old" is flat, so the index serves as the name: for "bin" and
    // "conf/app.ini" the earlier versions go to old/0 and old/1.
    const std::string szSlot = std::to_string(i);
    ScopedFd parent, newParent;
    std::string szLeaf, szProblem;
    int bDone = NoFollowPath::OpenParent(m_dir.get(), e.szName, &parent, &szLeaf, &szProblem) == 0;
    int nErr = errno;
    // The chain moves the earlier entry aside before the new one goes in, since a rename onto an
    // existing file would replace it and one onto a filled directory would fail.
    if (!bDone) {
      Fail(m_szDir + "/" + szProblem +
           " where a directory of the installation belongs; put that directory back in its "
           "place and run the installer again");
    } else if (e.bHadOld &&
               renameat(parent.get(), szLeaf.c_str(), m_old.get(), szSlot.c_str()) != 0) {
      nErr = errno;
      Fail("cannot move " + m_szDir + "/" + e.szName + " aside" + NoFollowPath::Reason(nErr));
      bDone = 0;
    } else if (e.bHasNew &&
               (NoFollowPath::OpenParent(m_new.get(), e.szName, &newParent, &szLeaf, &szProblem) !=
                    0 ||
                renameat(newParent.get(), szLeaf.c_str(), parent.get(), szLeaf.c_str()) != 0)) {
      nErr = errno;
      Fail("cannot put the new " + m_szDir + "/" + e.szName + " in place" +
           NoFollowPath::Reason(nErr));
      bDone = 0;
    }
    if (!bDone) {
      std::string szSwapWhy;
      // Fail keeps the first reason, so the swap's is set aside to let the rollback record its
      // own.
      szSwapWhy.swap(m_szWhy);
      // The whole list is passed, with entries the loop never reached; RollBackEntries sees from
      // the stage that those did not move.
      int nResult = RollBackEntries(m_entries, "this run of the installer") == 0 ? -1 : -2;
      if (nResult == -1) CloseOut();
      m_szWhy =
          nResult == -1 ? szSwapWhy : szSwapWhy + "; undoing the moves failed too: " + m_szWhy;
      errno = nErr;
      return nResult;
    }
  }
  return 0;
}

// Works backwards, so that moves are undone in the reverse of the order they were made. A failed
// entry does not stop the rest, and a repeated call passes over what is already back.
int InstallTransaction::RollBackEntries(const std::vector<Entry>& entries, const char* szWho) {
  int nResult = 0;
  int nErr = 0;
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry& e = entries[i];
    const std::string szSlot = std::to_string(i);
    const std::string szHere = m_szDir + "/" + e.szName;
    // How far the swap got is told by the stage, which is this user's
    // alone; the install directory is looked at only where a move is due.
    const bool bNewIn = e.bHasNew && !NoFollowPath::Exists(m_new.get(), e.szName, false);
    const bool bOldAside = e.bHadOld && NoFollowPath::ExistsAt(m_old.get(), szSlot);
    // If entry 1 of 3 failed after its earlier version went to old/1, its new version is still in
    // "new": bNewIn is false and bOldAside true, so just the restore below runs. Entry 2 has
    // neither and is skipped here.
    if (!bNewIn && !bOldAside) continue;
    ScopedFd parent, newParent;
    std::string szLeaf, szProblem;
    if (NoFollowPath::OpenParent(m_dir.get(), e.szName, &parent, &szLeaf, &szProblem) != 0) {
      nErr = errno;
      Fail(m_szDir + "/" + szProblem + " where " + szWho +
           " left a directory; put that directory back in its place and run the installer "
           "again (the earlier files wait in " +
           m_szStage + "/old)");
      nResult = -1;
      continue;
    }
    // A new entry that has since vanished from the install directory needs no move, and the
    // earlier one can still be restored.
    if (bNewIn && NoFollowPath::ExistsAt(parent.get(), szLeaf) &&
        (NoFollowPath::OpenParent(m_new.get(), e.szName, &newParent, &szLeaf, &szProblem) != 0 ||
         renameat(parent.get(), szLeaf.c_str(), newParent.get(), szLeaf.c_str()) != 0)) {
      nErr = errno;
      Fail("cannot move " + szHere + " back into " + m_szStage + "/new" +
           NoFollowPath::Reason(nErr) + "; make that possible and run the installer again");
      nResult = -1;
      // The new entry still holds the place, so the earlier one stays in its slot for the next
      // attempt.
      continue;
    }
    if (bOldAside && renameat(m_old.get(), szSlot.c_str(), parent.get(), szLeaf.c_str()) != 0) {
      nErr = errno;
      Fail("cannot put the earlier " + szHere + " back from " + m_szStage + "/old/" + szSlot +
           NoFollowPath::Reason(nErr) + "; make that possible and run the installer again");
      nResult = -1;
    }
  }
  if (nResult != 0) errno = nErr;
  return nResult;
}

// An entry whose slot is gone was dealt with before, which lets Recover repeat this after a run
// killed halfway.
int InstallTransaction::FinishEntries(const std::vector<Entry>& entries) {
  int nResult = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string szSlot = std::to_string(i);
    if (!e.bHadOld || !NoFollowPath::ExistsAt(m_old.get(), szSlot)) continue;
    ScopedFd parent;
    std::string szLeaf, szProblem;
    const int bParent =
        NoFollowPath::OpenParent(m_dir.get(), e.szName, &parent, &szLeaf, &szProblem) == 0;
    // 1: kept as the backup; 0: the earlier entry is to be removed; -1: keeping it failed, and its
    // slot is left alone for a later run.
    int nKept = 0;
    if (e.bBackup && !bParent) {
      m_notes.push_back("The earlier " + m_szDir + "/" + e.szName + " was not kept as " + m_szDir +
                        "/" + e.szName + ".old: " + m_szDir + "/" + szProblem + ".");
    } else if (e.bBackup) {
      nKept = KeepBackup(e, parent.get(), szLeaf, szSlot);
    }
    if (nKept == 0) GiveUp(e, bParent ? parent.get() : -1, szLeaf, szSlot);
    if (nKept < 0) nResult = -1;
  }
  return nResult;
}

int InstallTransaction::KeepBackup(const Entry& e, int nParentFd, const std::string& szLeaf,
                                   const std::string& szSlot) {
  // One generation of backups: the earlier one goes, or what of it cannot
  // go moves out of the way, in sight.
  const std::string szBackup = szLeaf + ".old";
  const std::string szShown = m_szDir + "/" + e.szName + ".old";
  std::string szWhere, szMoved;
  if (NoFollowPath::ExistsAt(nParentFd, szBackup) &&
      NoFollowPath::Remove(nParentFd, szBackup, &szWhere) != 0) {
    const std::string szWhat = m_szDir + "/" + Joined(e.szName + ".old", szWhere) +
                               " cannot be removed" + NoFollowPath::Reason(errno);
    if (NoFollowPath::MoveAside(nParentFd, szBackup, nParentFd, szBackup + ".unremovable",
                                &szMoved) != 0) {
      m_notes.push_back(szWhat + ", nor can what remains of it be moved aside" +
                        NoFollowPath::Reason(errno) + "; " + szShown +
                        " is kept as it is, and the earlier " + m_szDir + "/" + e.szName +
                        " was not kept.");
      // With 0 the caller removes the version just replaced, so the older backup is the one that
      // survives.
      return 0;
    }
    m_notes.push_back(szWhat + "; what remains of " + szShown + " is left as " + m_szDir + "/" +
                      Sibling(e.szName, szMoved) + ".");
  }
  if (renameat(m_old.get(), szSlot.c_str(), nParentFd, szBackup.c_str()) == 0) return 1;
  const int nErr = errno;
  Fail("cannot keep the earlier " + m_szDir + "/" + e.szName + " as " + szShown +
       NoFollowPath::Reason(nErr) +
       "; make that possible and run the installer again, which finishes it (the earlier files "
       "wait in " +
       m_szStage + "/old/" + szSlot + ")");
  errno = nErr;
  return -1;
}

// Trouble here becomes a note and not a failure, because the new entry is already in place.
// nParentFd is -1 when the parent directory could not be opened.
void InstallTransaction::GiveUp(const Entry& e, int nParentFd, const std::string& szLeaf,
                                const std::string& szSlot) {
  std::string szWhere, szMoved;
  if (NoFollowPath::Remove(m_old.get(), szSlot, &szWhere) == 0) return;
  const std::string szWhat = "The earlier " + m_szDir + "/" + Joined(e.szName, szWhere) +
                             " cannot be removed" + NoFollowPath::Reason(errno);
  // Beside the entry it replaced, in sight; failing that, the stage's own
  // clean-up moves it out with the rest of the stage.
  if (nParentFd >= 0 && NoFollowPath::MoveAside(m_old.get(), szSlot, nParentFd,
                                                szLeaf + ".unremovable", &szMoved) == 0) {
    m_notes.push_back(szWhat + "; what remains of it is left as " + m_szDir + "/" +
                      Sibling(e.szName, szMoved) + ".");
  }
}

// With a journal present this may run only after the entries are back in place, since "old" goes
// with the stage.
int InstallTransaction::RemoveStage() {
  if (!m_dir.valid()) return 0;  // nothing was made
  if (!m_stage.valid() && OpenStage() != 0) return errno == ENOENT ? 0 : -1;
  // Once the journal says how the swap ended, the stage takes the name of
  // its outcome before anything of it goes; a name that is taken (left by a
  // run whose removal failed) is removed first.
  const char* szEnded = NoFollowPath::ExistsAt(m_stage.get(), kCommitted) ? kEndedNew
                        : NoFollowPath::ExistsAt(m_stage.get(), kJournal) ? kEndedOld
                                                                          : nullptr;
  // Null when no swap was recorded, as in Abort before Swap; the stage is then removed under its
  // own name. The same path serves when the rename below fails.
  if (szEnded != nullptr &&
      (!NoFollowPath::ExistsAt(m_dir.get(), szEnded) || RemoveTree(szEnded) == 0)) {
    if (renameat(m_dir.get(), kStageName, m_dir.get(), szEnded) == 0) {
      m_new.Reset();
      m_old.Reset();
      m_stage.Reset();
      return RemoveTree(szEnded);
    }
  }
  // The journal goes first: a stage without one holds nothing that still
  // belongs to the installation.
  for (const char* szName : {kJournal, kCommitted, kJournalTmp}) {
    if (unlinkat(m_stage.get(), szName, 0) != 0 && errno != ENOENT) {
      int nErr = errno;
      Fail("cannot remove " + m_szStage + "/" + szName + NoFollowPath::Reason(nErr) +
           "; make that possible and run the installer again");
      errno = nErr;
      return -1;
    }
  }
  m_new.Reset();
  m_old.Reset();
  m_stage.Reset();
  return RemoveTree(kStageName);
}

// Removes the stage under its name szName in the install directory; what
// cannot go is moved aside in sight, with a note.
int InstallTransaction::RemoveTree(const std::string& szName) {
  std::string szWhere, szMoved;
  if (NoFollowPath::Remove(m_dir.get(), szName, &szWhere) == 0) return 0;
  int nErr = errno;
  const std::string szWhat =
      Joined(m_szDir + "/" + szName, szWhere) + " cannot be removed" + NoFollowPath::Reason(nErr);
  // The new name lacks the leading dot, "orvex-setup.unremovable", so a plain listing shows it.
  // Moving aside counts as success because szName is free again.
  if (NoFollowPath::MoveAside(m_dir.get(), szName, m_dir.get(),
                              std::string(kStageName + 1) + ".unremovable", &szMoved) == 0) {
    m_notes.push_back(szWhat + "; what remains of the installer's stage " + m_szStage +
                      " is left as " + m_szDir + "/" + szMoved + ".");
    return 0;
  }
  Fail(szWhat + ", nor can the stage be moved aside" + NoFollowPath::Reason(errno) +
       "; remove it by hand and run the installer again");
  errno = nErr;
  return -1;
}

// Removes the stage for callers whose result is already decided: a failure turns into a note,
// while the caller's reason and errno come through unchanged.
void InstallTransaction::CloseOut() {
  std::string szSaved;
  szSaved.swap(m_szWhy);
  int nErr = errno;
  if (RemoveStage() != 0) m_notes.push_back(m_szWhy + ".");
  m_szWhy.swap(szSaved);
  errno = nErr;
}

// When an entry cannot be put back, the stage and its journal stay, so that Recover can try again.
int InstallTransaction::Rollback() {
  m_szWhy.clear();
  if (RollBackEntries(m_entries, "this run of the installer") != 0) return -1;
  CloseOut();
  return 0;
}

// Until the rename below, Recover would undo the swap; after it, Recover finishes it. A -1 from
// FinishEntries therefore leaves the new entries in place with the cleaning up still due.
int InstallTransaction::Commit() {
  m_szWhy.clear();
  if (!m_stage.valid() || renameat(m_stage.get(), kJournal, m_stage.get(), kCommitted) != 0) {
    int nErr = m_stage.valid() ? errno : EBADF;
    Fail("cannot mark the swap done in " + m_szStage + NoFollowPath::Reason(nErr));
    errno = nErr;
    return -1;
  }
  // Asks for the rename to reach the disk before FinishEntries begins to remove earlier versions,
  // which an undo would need.
  fsync(m_stage.get());
  if (FinishEntries(m_entries) != 0) return -1;
  CloseOut();
  return 0;
}

// Moves nothing back, so it is for a stage whose Swap has not run; after a successful Swap the
// earlier entries would go with the stage, and Rollback is the way back.
int InstallTransaction::Abort() {
  m_szWhy.clear();
  CloseOut();
  return 0;
}

// A stage a killed run left while removing it under the name of its
// outcome: removed, and *pFound set to what it tells.
int InstallTransaction::RemoveEnded(const char* szName, int* pFound) {
  // Leaves *pFound as it was, so the two calls in Recover can share one variable.
  if (!NoFollowPath::ExistsAt(m_dir.get(), szName)) return 0;
  // Only a directory of this user, closed to others, is the installer's.
  if (OpenStage(szName) != 0) return -1;
  // The stage was opened just for its ownership check.
  m_stage.Reset();
  if (RemoveTree(szName) != 0) return -1;
  *pFound = strcmp(szName, kEndedNew) == 0 ? kRemovedAfterFinish : kRemovedAfterUndo;
  return 0;
}

// Returns what was found and done, or -1 with the reason. A stage under its working name decides
// the result even when an ended one was removed as well.
int InstallTransaction::Recover() {
  m_szWhy.clear();
  if (OpenInstallDir() != 0) return -1;
  int nEnded = kNothing;
  if (RemoveEnded(kEndedNew, &nEnded) != 0 || RemoveEnded(kEndedOld, &nEnded) != 0) return -1;
  if (!NoFollowPath::ExistsAt(m_dir.get(), kStageName)) return nEnded;
  if (OpenStage() != 0) return -1;
  std::vector<Entry> entries;
  if (NoFollowPath::ExistsAt(m_stage.get(), kCommitted)) {
    // OpenStageParts has to come before the entries are handled, as they are looked up in "new"
    // and "old". RemoveStage is called directly, not through CloseOut, so that a stage that cannot
    // go is a failure here.
    if (ReadJournal(kCommitted, &entries) != 0 || OpenStageParts() != 0 ||
        FinishEntries(entries) != 0 || RemoveStage() != 0)
      return -1;
    return kFinished;
  }
  if (NoFollowPath::ExistsAt(m_stage.get(), kJournal)) {
    if (ReadJournal(kJournal, &entries) != 0 || OpenStageParts() != 0 ||
        RollBackEntries(entries, "the earlier run of the installer") != 0 || RemoveStage() != 0)
      return -1;
    return kRolledBack;
  }
  // With neither file present no entry had moved, since Swap writes the journal first; the stage
  // can simply go.
  return RemoveStage() == 0 ? kLeftoversRemoved : -1;
}
