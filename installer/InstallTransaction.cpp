#include "installer/InstallTransaction.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/Descriptor.h"
#include "common/TreeRemover.h"

const char InstallTransaction::kStageName[] = ".orvex-setup";

namespace {

const char kJournalHead[] = "orvex-setup journal 1\n";
// The journal while the swap may be unfinished, and once it is done.
const char kJournal[] = "journal";
const char kCommitted[] = "committed";

bool Exists(const std::string& szPath) {
  struct stat st;
  return lstat(szPath.c_str(), &st) == 0;
}

bool IsDir(const std::string& szPath) {
  struct stat st;
  return lstat(szPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A journal names entries inside the install directory only: a relative
// path of plain names, none of them "." or "..".
bool PlainRelativePath(const std::string& szName) {
  if (szName.empty() || szName[0] == '/') return false;
  size_t nPos = 0;
  for (;;) {
    size_t nEnd = szName.find('/', nPos);
    std::string szPart = szName.substr(nPos, nEnd == std::string::npos ? nEnd : nEnd - nPos);
    if (szPart.empty() || szPart == "." || szPart == "..") return false;
    if (nEnd == std::string::npos) return true;
    nPos = nEnd + 1;
  }
}

std::string Slot(const std::string& szStage, const char* szKind, size_t nIndex) {
  return szStage + "/" + szKind + "/" + std::to_string(nIndex);
}

// fsync of a file or directory; the journal must be whole before the first
// entry moves.
int SyncPath(const std::string& szPath) {
  int fd = open(szPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int nResult = fsync(fd);
  int nErr = errno;
  close(fd);
  errno = nErr;
  return nResult;
}

}  // namespace

InstallTransaction::InstallTransaction(const std::string& szInstallDir)
    : m_szDir(szInstallDir), m_szStage(szInstallDir + "/" + kStageName) {}

InstallTransaction::~InstallTransaction() = default;

int InstallTransaction::Begin() {
  if (mkdir(m_szStage.c_str(), 0700) != 0) return -1;
  for (const char* szSub : {"/new", "/old", "/trash"}) {
    if (mkdir((m_szStage + szSub).c_str(), 0700) != 0) {
      int nErr = errno;
      RemoveStage(m_szStage);
      errno = nErr;
      return -1;
    }
  }
  return 0;
}

void InstallTransaction::Replace(const std::string& szName, bool bBackup) {
  for (const Entry& e : m_entries) {
    if (e.szName == szName) return;
  }
  m_entries.push_back({szName, false, Exists(NewTree() + "/" + szName), bBackup});
}

int InstallTransaction::NewEntries(const std::string& szDir,
                                   std::vector<std::string>* pNames) const {
  pNames->clear();
  DIR* pDir = opendir((szDir.empty() ? NewTree() : NewTree() + "/" + szDir).c_str());
  if (pDir == nullptr) return -1;
  while (struct dirent* pEnt = readdir(pDir)) {
    if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
      pNames->push_back(pEnt->d_name);
  }
  closedir(pDir);
  std::sort(pNames->begin(), pNames->end());
  return 0;
}

int InstallTransaction::Merge(const std::string& szName) { return MergeAt(szName); }

int InstallTransaction::MergeAt(const std::string& szName) {
  const std::string szHere = m_szDir + "/" + szName;
  const std::string szNew = NewTree() + "/" + szName;
  if (!IsDir(szHere) || !IsDir(szNew)) {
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

std::string InstallTransaction::JournalText() const {
  std::string s = kJournalHead;
  for (const Entry& e : m_entries) {
    s += e.bHadOld ? 'o' : '-';
    s += e.bHasNew ? 'n' : '-';
    s += e.bBackup ? 'b' : '-';
    s += ' ';
    s += e.szName;
    s += '\n';
  }
  return s;
}

int InstallTransaction::ParseJournal(const std::string& szText, std::vector<Entry>* pEntries) {
  pEntries->clear();
  const size_t nHead = sizeof kJournalHead - 1;
  if (szText.compare(0, nHead, kJournalHead) != 0) return -1;
  size_t nPos = nHead;
  while (nPos < szText.size()) {
    size_t nEnd = szText.find('\n', nPos);
    if (nEnd == std::string::npos) return -1;  // cut short
    std::string szLine = szText.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    if (szLine.size() < 5 || szLine[3] != ' ' || !PlainRelativePath(szLine.substr(4))) return -1;
    pEntries->push_back({szLine.substr(4), szLine[0] == 'o', szLine[1] == 'n', szLine[2] == 'b'});
  }
  return 0;
}

int InstallTransaction::ReadJournal(const std::string& szPath, std::vector<Entry>* pEntries) {
  FILE* pFile = fopen(szPath.c_str(), "re");
  if (pFile == nullptr) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pFile)) > 0) s.append(buf, n);
  bool bError = ferror(pFile) != 0;
  fclose(pFile);
  if (bError || ParseJournal(s, pEntries) != 0) {
    errno = bError ? EIO : EINVAL;
    return -1;
  }
  return 0;
}

int InstallTransaction::WriteJournal() const {
  const std::string szTmp = m_szStage + "/journal.tmp";
  std::string s = JournalText();
  int fd = open(szTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int nResult = Descriptor::WriteAll(fd, s.data(), s.size());
  if (nResult == 0) nResult = fsync(fd);
  int nErr = errno;
  if (close(fd) != 0 && nResult == 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult == 0 && rename(szTmp.c_str(), (m_szStage + "/" + kJournal).c_str()) != 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult == 0) SyncPath(m_szStage);
  if (nResult != 0) unlink(szTmp.c_str());
  errno = nErr;
  return nResult;
}

int InstallTransaction::Swap() {
  for (Entry& e : m_entries) e.bHadOld = Exists(m_szDir + "/" + e.szName);
  if (WriteJournal() != 0) return -1;
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const Entry& e = m_entries[i];
    const std::string szHere = m_szDir + "/" + e.szName;
    if ((e.bHadOld && rename(szHere.c_str(), Slot(m_szStage, "old", i).c_str()) != 0) ||
        (e.bHasNew && rename((NewTree() + "/" + e.szName).c_str(), szHere.c_str()) != 0)) {
      int nErr = errno;
      int nResult = RollBackEntries(m_szDir, m_szStage, m_entries) == 0 ? -1 : -2;
      if (nResult == -1) RemoveStage(m_szStage);
      errno = nErr;
      return nResult;
    }
  }
  return 0;
}

int InstallTransaction::RollBackEntries(const std::string& szDir, const std::string& szStage,
                                        const std::vector<Entry>& entries) {
  int nResult = 0;
  for (size_t i = entries.size(); i-- > 0;) {
    const Entry& e = entries[i];
    const std::string szHere = szDir + "/" + e.szName;
    const std::string szNew = szStage + "/new/" + e.szName;
    const std::string szOld = Slot(szStage, "old", i);
    // The staged entry is gone from the stage only once it was moved in.
    if (e.bHasNew && !Exists(szNew) && Exists(szHere) &&
        rename(szHere.c_str(), szNew.c_str()) != 0) {
      nResult = -1;
      continue;
    }
    if (e.bHadOld && Exists(szOld) && rename(szOld.c_str(), szHere.c_str()) != 0) nResult = -1;
  }
  return nResult;
}

int InstallTransaction::FinishEntries(const std::string& szDir, const std::string& szStage,
                                      const std::vector<Entry>& entries) {
  int nResult = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string szOld = Slot(szStage, "old", i);
    if (!e.bHadOld || !e.bBackup || !Exists(szOld)) continue;
    // One generation of backups: the earlier one goes to the stage's trash.
    const std::string szBackup = szDir + "/" + e.szName + ".old";
    if ((Exists(szBackup) && rename(szBackup.c_str(), Slot(szStage, "trash", i).c_str()) != 0) ||
        rename(szOld.c_str(), szBackup.c_str()) != 0) {
      nResult = -1;
    }
  }
  return nResult;
}

int InstallTransaction::RemoveStage(const std::string& szStage) {
  // The journal goes first: a stage without one holds nothing that still
  // belongs to the installation.
  for (const char* szName : {kJournal, kCommitted, "journal.tmp"}) {
    if (unlink((szStage + "/" + szName).c_str()) != 0 && errno != ENOENT) return -1;
  }
  return TreeRemover::Remove(szStage.c_str());
}

int InstallTransaction::Rollback() {
  if (RollBackEntries(m_szDir, m_szStage, m_entries) != 0) return -1;
  return RemoveStage(m_szStage);
}

int InstallTransaction::Commit() {
  if (rename((m_szStage + "/" + kJournal).c_str(), (m_szStage + "/" + kCommitted).c_str()) != 0)
    return -1;
  SyncPath(m_szStage);
  if (FinishEntries(m_szDir, m_szStage, m_entries) != 0) return -1;
  return RemoveStage(m_szStage);
}

int InstallTransaction::Abort() { return RemoveStage(m_szStage); }

int InstallTransaction::Recover(const std::string& szInstallDir) {
  const std::string szStage = szInstallDir + "/" + kStageName;
  if (!Exists(szStage)) return kNothing;
  // Only a stage that this user made, as Begin makes it, is acted on: in a
  // directory that others may write to, a stage of theirs could name any
  // file.
  struct stat st;
  if (lstat(szStage.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    errno = EPERM;
    return -1;
  }
  std::vector<Entry> entries;
  const std::string szCommitted = szStage + "/" + kCommitted;
  const std::string szJournal = szStage + "/" + kJournal;
  if (Exists(szCommitted)) {
    if (ReadJournal(szCommitted, &entries) != 0 ||
        FinishEntries(szInstallDir, szStage, entries) != 0 || RemoveStage(szStage) != 0)
      return -1;
    return kFinished;
  }
  if (Exists(szJournal)) {
    if (ReadJournal(szJournal, &entries) != 0 ||
        RollBackEntries(szInstallDir, szStage, entries) != 0 || RemoveStage(szStage) != 0)
      return -1;
    return kRolledBack;
  }
  return RemoveStage(szStage) == 0 ? kLeftoversRemoved : -1;
}

int InstallTransaction::Recover(const std::string& szInstallDir, std::string* pWhy,
                                std::vector<std::string>* /*pNotes*/) {
  int n = Recover(szInstallDir);
  if (n < 0) *pWhy = strerror(errno);
  return n;
}

std::string InstallTransaction::Why() const { return strerror(errno); }
