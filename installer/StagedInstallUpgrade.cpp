// What a staged install keeps of the users' and the administrator's own on
// an upgrade: data entries, accounts, an edited config file, entries added
// to the directories the payload replaces; and the manifest that records
// what the install put in place.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "console/ConsoleUI.h"
#include "installer/ExtendedAttributes.h"
#include "installer/InstallManifest.h"
#include "installer/ServerInstaller.h"
#include "installer/StagedInstall.h"
#include "sys/ScopedFd.h"
#include "sys/Subprocess.h"

namespace {

bool IsDir(const std::string& szPath) {
  struct stat st;
  return lstat(szPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& szPath) {
  struct stat st;
  return lstat(szPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& szPath) {
  struct stat st;
  return lstat(szPath.c_str(), &st) == 0;
}

std::string ReadText(const std::string& szPath) {
  std::string text;
  int fd = open(szPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The settings of a config text read as the installer config file's lines
// are: a key of letters and digits after leading blanks, then blanks, tabs
// or '=', then the value to the end of the line, trailing white space cut.
// A later line wins.
std::map<std::string, std::string> Settings(const std::string& szText) {
  std::map<std::string, std::string> settings;
  size_t nAt = 0;
  while (nAt < szText.size()) {
    size_t nEnd = szText.find_first_of("\r\n", nAt);
    if (nEnd == std::string::npos) nEnd = szText.size();
    size_t i = nAt;
    while (i < nEnd && szText[i] == ' ') ++i;
    size_t nKey = i;
    while (i < nEnd && isalnum(static_cast<unsigned char>(szText[i]))) ++i;
    const std::string key = szText.substr(nKey, i - nKey);
    while (i < nEnd && (szText[i] == ' ' || szText[i] == '\t' || szText[i] == '=')) ++i;
    size_t nValueEnd = nEnd;
    while (nValueEnd > i && isspace(static_cast<unsigned char>(szText[nValueEnd - 1]))) --nValueEnd;
    if (!key.empty()) settings[key] = szText.substr(i, nValueEnd - i);
    nAt = nEnd + 1;
  }
  return settings;
}

// The names of the settings two config texts give differently, in order.
std::string DifferingSettings(const std::string& szKept, const std::string& szNew) {
  std::map<std::string, std::string> a = Settings(szKept), b = Settings(szNew);
  std::set<std::string> keys;
  for (const auto& kv : a) keys.insert(kv.first);
  for (const auto& kv : b) keys.insert(kv.first);
  std::string names;
  for (const std::string& key : keys) {
    auto x = a.find(key), y = b.find(key);
    if (x != a.end() && y != b.end() && x->second == y->second) continue;
    names += (names.empty() ? "" : ", ") + key;
  }
  return names;
}

std::string UtcNow() {
  time_t t = time(nullptr);
  struct tm tm;
  char sz[32] = "";
  if (gmtime_r(&t, &tm) != nullptr) strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return sz;
}

}  // namespace

bool StagedInstall::IsDataEntry(const std::string& szName) const {
  return std::find(m_dataEntries.begin(), m_dataEntries.end(), szName) != m_dataEntries.end();
}

bool StagedInstall::IsGenerated(const std::string& szPassword) const {
  return !szPassword.empty() &&
         std::find(m_generated.begin(), m_generated.end(), szPassword) != m_generated.end();
}

void StagedInstall::LoadEarlierManifest() {
  delete m_pEarlierManifest;
  m_pEarlierManifest = nullptr;
  m_bHadManifest = 0;
  if (!m_bEarlier) return;
  InstallManifest* pManifest = new InstallManifest();
  std::string why;
  m_bHadManifest = pManifest->Load(m_szDir, &why);
  if (m_bHadManifest == 1) {
    m_pEarlierManifest = pManifest;
    return;
  }
  delete pManifest;
  if (m_bHadManifest < 0) {
    m_pInstaller->Console()->ShowErrorMessage(
        "Warning: %s; the earlier installation is taken as one without a manifest.\n", why.c_str());
  }
}

// On an upgrade the installed data stays where it is; the payload's copy
// of it is not staged, so the swap never touches it.
int StagedInstall::LeaveOutData(const std::string& szTree) {
  if (!m_bEarlier) return 0;
  ServerInstaller* in = m_pInstaller;
  for (const std::string& name : m_dataEntries) {
    if (!Exists(m_szDir + "/" + name)) continue;  // new in this version: staged
    m_bDataKept = 1;
    const bool bShipped = Exists(szTree + "/" + name);
    if (bShipped && Subprocess::Run({"rm", "-rf", "--", szTree + "/" + name}, nullptr) != 0) {
      in->Console()->ShowErrorMessage("ERROR: cannot leave %s/%s out of the new installation\n",
                                      szTree.c_str(), name.c_str());
      return -1;
    }
    if (!in->IsSilent()) {
      in->Console()->ShowMessage(
          bShipped ? "Keeping the data in %s/%s; the package's copy of it is left out.\n"
                   : "Keeping the data in %s/%s.\n",
          m_szDir.c_str(), name.c_str());
    }
  }
  return 0;
}

// The stage's password databases become the install directory's with the
// installer's accounts written over them (WriteAccounts), so that the
// staged tree's check sees the accounts the server will run with.
int StagedInstall::MergeInstalledAccounts(const std::string& szTree) {
  std::set<std::string> dbs;
  for (const Account& a : m_accounts) dbs.insert(a.szDb);
  for (const std::string& db : dbs) {
    const std::string installed = m_szDir + "/" + db;
    if (!IsDir(installed)) continue;
    const std::string staged = szTree + "/" + db;
    if (mkdir(staged.c_str(), 0700) != 0 && errno != EEXIST) {
      m_pInstaller->Console()->ShowErrorMessage("ERROR: cannot create %s (%s)\n", staged.c_str(),
                                                strerror(errno));
      return -1;
    }
    if (Subprocess::Run({"cp", "-R", "-P", "-p", "--", installed + "/.", staged}, nullptr) != 0) {
      m_pInstaller->Console()->ShowErrorMessage(
          "ERROR: copying the accounts of %s into the new installation failed\n",
          installed.c_str());
      return -1;
    }
  }
  return 0;
}

// The entry a new password replaced, kept beside "users/" where the server
// does not read it: "<db>/users.old/<user>", one generation.
int StagedInstall::KeepReplacedEntry(const std::string& szTree, const Account& a,
                                     const std::string& szEarlier) {
  const std::string db = szTree + "/" + a.szDb;
  if (ReadText(db + "/users/" + a.szUser) == szEarlier) return 0;
  ConsoleUI* ui = m_pInstaller->Console();
  const std::string backup = db + "/users.old/" + a.szUser;
  if ((mkdir((db + "/users.old").c_str(), 0700) != 0 && errno != EEXIST) ||
      (unlink(backup.c_str()) != 0 && errno != ENOENT) ||
      WriteNewFile(backup, szEarlier, 0600) != 0) {
    ui->ShowErrorMessage("ERROR: cannot keep the earlier password entry as %s (%s)\n",
                         backup.c_str(), strerror(errno));
    return -1;
  }
  if (!m_pInstaller->IsSilent()) {
    ui->ShowMessage(
        "The account %s in %s/%s gets the password this installation sets; its earlier entry "
        "is kept as %s/%s/users.old/%s\n",
        a.szUser.c_str(), m_szDir.c_str(), a.szDb.c_str(), m_szDir.c_str(), a.szDb.c_str(),
        a.szUser.c_str());
  }
  return 0;
}

// The conffile rule: an installed config file that is not what the last
// install wrote (or of an install without a manifest) was changed by the
// administrator and stays; the new text goes beside it as "<name>.new".
int StagedInstall::KeepEditedConfig(const std::string& szTree) {
  ServerInstaller* in = m_pInstaller;
  const std::string name = in->ConfigFile();
  const std::string staged = szTree + "/" + name;
  const std::string written = ReadText(staged);
  m_szConfigWritten = InstallManifest::Sha256OfText(written);
  const std::string installed = m_szDir + "/" + name;
  if (!m_bEarlier || !IsFile(installed)) return 0;
  std::string sha;
  if (InstallManifest::Sha256OfFile(installed, &sha) != 0) {
    in->Console()->ShowErrorMessage("ERROR: cannot read %s (%s)\n", installed.c_str(),
                                    strerror(errno));
    return -1;
  }
  const bool bRecorded =
      m_pEarlierManifest != nullptr && !m_pEarlierManifest->m_szConfigWritten.empty();
  if (bRecorded && sha == m_pEarlierManifest->m_szConfigWritten) return 0;
  if (sha == m_szConfigWritten) return 0;  // the same text again
  if (rename(staged.c_str(), (staged + ".new").c_str()) != 0) {
    in->Console()->ShowErrorMessage("ERROR: cannot rename %s to %s.new (%s)\n", staged.c_str(),
                                    staged.c_str(), strerror(errno));
    return -1;
  }
  const std::string differ = DifferingSettings(ReadText(installed), written);
  in->Console()->ShowErrorMessage(
      "Note: %s %s, so it is kept as it is; the new installation's config file is %s.new. %s\n",
      installed.c_str(),
      bRecorded ? "was changed since the last install"
                : "has no record of what the last install wrote (an earlier installer made it) "
                  "and counts as changed",
      installed.c_str(),
      differ.empty() ? "They give every setting alike."
                     : ("Settings that differ: " + differ + ".").c_str());
  return 0;
}

// The new config file takes the owner, mode and extended attributes (ACLs
// among them) of the one it replaces.
int StagedInstall::CarryConfigAttributes(const std::string& szTree) {
  ServerInstaller* in = m_pInstaller;
  const std::string installed = m_szDir + "/" + in->ConfigFile();
  const std::string staged = szTree + "/" + in->ConfigFile();
  if (!m_bEarlier || !IsFile(installed) || !IsFile(staged)) return 0;
  ScopedFd from(open(installed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  ScopedFd to(open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  std::vector<std::string> skipped;
  if (!from.valid() || !to.valid() || fstat(from.get(), &st) != 0) {
    skipped.push_back(std::string("all (") + strerror(errno) + ")");
  } else {
    // The owner before the mode: a change of owner may clear mode bits.
    if (fchown(to.get(), st.st_uid, st.st_gid) != 0 &&
        fchown(to.get(), static_cast<uid_t>(-1), st.st_gid) != 0) {
      // Not permitted: the file stays the installer's own.
    }
    if (fchmod(to.get(), st.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH)) != 0 ||
        ExtendedAttributes::Copy(from.get(), to.get(), &skipped) != 0)
      skipped.push_back(std::string("all (") + strerror(errno) + ")");
  }
  for (const std::string& s : skipped) {
    in->Console()->ShowErrorMessage(
        "Warning: the extended attribute %s of %s was not carried over to the new file\n",
        s.c_str(), installed.c_str());
  }
  return 0;
}

// What the administrator added inside a directory that the payload
// replaces (an entry the last install's manifest does not list) is copied
// into the staged directory, unless the payload has an entry of that name.
int StagedInstall::CarryAddedEntries(const std::string& szTree) {
  if (m_pEarlierManifest == nullptr) return 0;
  std::set<std::string> dbs;
  for (const Account& a : m_accounts) dbs.insert(a.szDb);
  for (const InstallManifest::Entry& e : m_pEarlierManifest->m_entries) {
    if (e.szType != "dir" || e.szPath.find('/') != std::string::npos) continue;
    if (dbs.count(e.szPath) != 0 || IsDataEntry(e.szPath)) continue;
    if (!IsDir(szTree + "/" + e.szPath) || !IsDir(m_szDir + "/" + e.szPath)) continue;
    if (CarryAddedBelow(szTree, e.szPath) != 0) return -1;
  }
  if (!m_carried.empty() && !m_pInstaller->IsSilent()) {
    std::string list;
    for (const std::string& c : m_carried) list += "  " + m_szDir + "/" + c + "\n";
    m_pInstaller->Console()->ShowMessage("Keeping what was added to the earlier installation:\n%s",
                                         list.c_str());
  }
  return 0;
}

int StagedInstall::CarryAddedBelow(const std::string& szTree, const std::string& szRel) {
  std::vector<std::string> names;
  DIR* pDir = opendir((m_szDir + "/" + szRel).c_str());
  if (pDir == nullptr) return 0;  // nothing of it can be read: nothing to carry
  while (struct dirent* pEnt = readdir(pDir)) {
    if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
      names.push_back(pEnt->d_name);
  }
  closedir(pDir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = szRel + "/" + name;
    // An entry of the earlier payload or of the installer's own files;
    // what an earlier upgrade carried over ("added") is the
    // administrator's still.
    const InstallManifest::Entry* pListed = m_pEarlierManifest->Find(rel);
    if (pListed != nullptr && !pListed->bAdded) {
      if (pListed->szType == "dir" && IsDir(m_szDir + "/" + rel) && IsDir(szTree + "/" + rel) &&
          CarryAddedBelow(szTree, rel) != 0)
        return -1;
      continue;
    }
    if (Exists(szTree + "/" + rel)) continue;  // the payload's own entry of that name
    if (Subprocess::Run({"cp", "-R", "-P", "-p", "--", m_szDir + "/" + rel, szTree + "/" + rel},
                        nullptr) == 0) {
      m_carried.push_back(rel);
      continue;
    }
    // Not lost: the earlier directory that holds it is kept as "<top>.old",
    // with "-nb" too. What was copied of it goes.
    const std::string top = rel.substr(0, rel.find('/'));
    m_carryFailed.push_back(top);
    Subprocess::Run({"rm", "-rf", "--", szTree + "/" + rel}, nullptr);
    m_pInstaller->Console()->ShowErrorMessage(
        "Warning: %s/%s was added to the earlier installation but cannot be carried into the new "
        "one; it is kept in %s/%s.old.\n",
        m_szDir.c_str(), rel.c_str(), m_szDir.c_str(), top.c_str());
  }
  return 0;
}

// The chosen settings under the installer config file's keys; no password.
void StagedInstall::AddSettings(InstallManifest* pManifest) {
  std::vector<std::pair<std::string, std::string>>& settings = pManifest->m_settings;
  if (!m_szDir.empty()) settings.emplace_back("DefInstallPath", m_szDir);
  for (auto& kv : m_pInstaller->ChosenSettings()) settings.push_back(std::move(kv));
}

void StagedInstall::AddKeptEntries(const std::string& szTree, InstallManifest* pManifest,
                                   std::vector<std::pair<std::string, std::string>>* pKept) {
  ServerInstaller* in = m_pInstaller;
  InstallManifest& m = *pManifest;
  std::vector<std::pair<std::string, std::string>>& kept = *pKept;
  // Entries the swap leaves in place that the stage does not hold: the
  // installed data and an edited config file kept.
  for (const std::string& name : m_dataEntries) {
    kept.emplace_back(name, "data");
    if (!Exists(szTree + "/" + name) && Exists(m_szDir + "/" + name))
      m.m_entries.push_back({"data", -1, -1, "", name, false});
  }
  for (const Account& a : m_accounts) kept.emplace_back(a.szDb, "accounts");
  const std::string cfg = m_szDir + "/" + in->ConfigFile();
  struct stat st;
  if (!Exists(szTree + "/" + in->ConfigFile()) && lstat(cfg.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode)) {
    InstallManifest::Entry e{"file",
                             static_cast<int>(st.st_mode & 07777),
                             static_cast<long long>(st.st_size),
                             "",
                             in->ConfigFile(),
                             false};
    if (InstallManifest::Sha256OfFile(cfg, &e.szSha256) == 0) m.m_entries.push_back(e);
  }
}

int StagedInstall::WriteManifest(const std::string& szTree) {
  ServerInstaller* in = m_pInstaller;
  InstallManifest m;
  // The installer's own product (ServerInstaller::SetProduct), else Orvex's.
  m.m_szProduct = in->ProductName();
  m.m_szVersion = in->ProductVersion();
  const char* szDigest = getenv("ORVEX_PACKAGE_DIGEST");
  if (szDigest != nullptr && strlen(szDigest) == 64 && strspn(szDigest, "0123456789abcdef") == 64)
    m.m_szArchiveDigest = szDigest;
  m.m_szInstalledAt = UtcNow();
  m.m_szConfigFile = in->ConfigFile();
  m.m_szConfigWritten = m_szConfigWritten;
  m.m_stopCommand = m_stopArgv;
  m.m_bMadeDir = m_pEarlierManifest != nullptr ? m_pEarlierManifest->m_bMadeDir : m_bMadeDir;

  AddSettings(&m);

  std::vector<std::pair<std::string, std::string>> kept;
  AddKeptEntries(szTree, &m, &kept);
  std::string why;
  if (m.Describe(szTree, kept, InstallManifest::kFileName, &why) != 0) {
    in->Console()->ShowErrorMessage("ERROR: cannot record the new installation: %s\n", why.c_str());
    return -1;
  }
  for (InstallManifest::Entry& e : m.m_entries) {
    for (const std::string& c : m_carried) {
      if (e.szPath == c || e.szPath.compare(0, c.size() + 1, c + "/") == 0) e.bAdded = true;
    }
  }
  const InstallManifest::Entry* pUninstaller = m.Find(kUninstallerName);
  if ((pUninstaller == nullptr || pUninstaller->szType != "file") && !in->IsSilent()) {
    in->Console()->ShowMessage(
        "Note: the package carries no uninstaller; none was installed in %s.\n", m_szDir.c_str());
  }
  const std::string path = szTree + "/" + InstallManifest::kFileName;
  if (WriteNewFile(path, m.Text(), 0644) != 0) {
    in->Console()->ShowErrorMessage("ERROR: cannot write %s (%s)\n", path.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}
