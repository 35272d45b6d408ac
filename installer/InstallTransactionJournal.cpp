// The journal of an install transaction: its text form, read and written
// in the stage.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sys/Descriptor.h"
#include "installer/InstallTransaction.h"
#include "installer/NoFollowPath.h"

namespace {

const char kJournalHead[] = "orvex-setup journal 1\n";

}  // namespace

// Each entry becomes three flag characters, a blank and the name as it stands: an entry Bin with
// an earlier version, a new one and a backup gives "onb Bin", one that is only moved away without
// a backup "o-- Bin".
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

// On -1 errno is not set and *pEntries may still hold the lines parsed before the bad one, so use
// the entries only after a 0. A head with no lines behind it is a valid, empty plan.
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
    // Three flags, the blank and a one-character name make five, the shortest line possible. An
    // absolute name or one with ".." is refused because it would lead out of the install
    // directory.
    if (szLine.size() < 5 || szLine[3] != ' ' || !NoFollowPath::IsPlainRelative(szLine.substr(4)))
      return -1;
    pEntries->push_back({szLine.substr(4), szLine[0] == 'o', szLine[1] == 'n', szLine[2] == 'b'});
  }
  return 0;
}

int InstallTransaction::ReadJournal(const char* szName, std::vector<Entry>* pEntries) {
  std::string s;
  ScopedFd fd(openat(m_stage.get(), szName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int nErr = fd.valid() ? 0 : errno;
  char buf[4096];
  ssize_t n = 0;
  while (nErr == 0 && (n = read(fd.get(), buf, sizeof buf)) != 0) {
    if (n > 0) {
      s.append(buf, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      nErr = errno;
    }
  }
  if (nErr == 0 && ParseJournal(s, pEntries) == 0) return 0;
  const std::string szJournal = m_szStage + "/" + szName;
  Fail((nErr != 0 ? szJournal + " cannot be read" + NoFollowPath::Reason(nErr)
                  : szJournal + " is not a journal this installer can read") +
       "; the earlier files it names wait in " + m_szStage +
       "/old: put them back by hand, remove " + m_szStage + " and run the installer again");
  // Set last, since building the message can change errno. A journal that was read but not
  // understood gives EINVAL.
  errno = nErr != 0 ? nErr : EINVAL;
  return -1;
}

int InstallTransaction::WriteJournal() {
  std::string s = JournalText();
  int fd = openat(m_stage.get(), kJournalTmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return -1;
  int nResult = Descriptor::WriteAll(fd, s.data(), s.size());
  // The text must reach the disk before the rename, or a crash could leave the journal's name on
  // an incomplete file.
  if (nResult == 0) nResult = fsync(fd);
  // Saved because close and unlinkat below can overwrite it.
  int nErr = errno;
  if (close(fd) != 0 && nResult == 0) {
    nErr = errno;
    nResult = -1;
  }
  // The journal must be whole, and its name durable, before the first
  // entry moves.
  if (nResult == 0 && renameat(m_stage.get(), kJournalTmp, m_stage.get(), kJournal) != 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult == 0) fsync(m_stage.get());
  if (nResult != 0) unlinkat(m_stage.get(), kJournalTmp, 0);
  errno = nErr;
  return nResult;
}
