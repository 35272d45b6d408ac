/*
 * Removes an installation from its directory, or verifies it or shows what would go, by comparing
 * its manifest with what the directory holds. Run opens and locks the directory, loads the
 * manifest and has MakePlan build m_items; Verify, ShowPlan and Remove work from that one sorted
 * list, and Goes tells the last two which items leave. Remove first renames the manifest to
 * kRemovingName and deletes it last, so a run cut short leaves a file from which the next one
 * resumes. Entries are reached relative to m_dirFd, so OpenDir has to succeed before the other
 * steps.
 */
#include "tools/uninstall/Uninstaller.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sys/DirectoryLock.h"
#include "sys/Subprocess.h"
#include "console/ConsoleUI.h"
#include "installer/InstallDirTrust.h"
#include "installer/NoFollowPath.h"
#include "package/sha256.h"

// The manifest's name while a removal is under way. LoadManifest looks for it only when there is
// no manifest under the usual name.
const char Uninstaller::kRemovingName[] = ".orvex-uninstall";

namespace {

// The entry of the uninstaller itself, which Remove holds back until the other items have been
// tried, so that an interrupted run can be started again.
const char kUninstaller[] = "uninstall";
// Left in the install directory by an interrupted installation; while it is there, Run refuses to
// remove anything.
const char kStage[] = ".orvex-setup";

// "a/b/c" gives "a/b" and "Bin" gives "", which stands for the install directory itself.
std::string Parent(const std::string& szPath) {
  size_t n = szPath.rfind('/');
  return n == std::string::npos ? "" : szPath.substr(0, n);
}

std::string Leaf(const std::string& szPath) {
  size_t n = szPath.rfind('/');
  return n == std::string::npos ? szPath : szPath.substr(n + 1);
}

// The mask drops the file type, so 0100644 is shown as "0644".
std::string Octal(unsigned nMode) {
  char sz[16];
  snprintf(sz, sizeof sz, "%04o", nMode & 07777);
  return sz;
}

// The SHA-256 of the regular file szLeaf in nDirFd, opened without
// following a link: 0, or -1 with errno set.
int Sha256At(int nDirFd, const std::string& szLeaf, std::string* pHex) {
  // O_NONBLOCK keeps the open from waiting for a writer should a FIFO stand here by now;
  // O_NOFOLLOW makes it fail on a symbolic link.
  ScopedFd fd(openat(nDirFd, szLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return -1;
  OV_sha256_state state;
  OV_sha256_init(&state);
  char buf[1 << 15];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    OV_sha256_append(&state, buf, static_cast<size_t>(n));
  }
  uint8_t digest[kSha256Size];
  OV_sha256_finish(&state, digest);
  char szHex[2 * kSha256Size + 1];
  *pHex = OV_sha256_text(digest, szHex);
  return 0;
}

// Reads the whole file szLeaf of nDirFd (no link followed): 1 read, 0 there
// is none, -1 with errno.
int ReadAt(int nDirFd, const char* szLeaf, std::string* pText) {
  ScopedFd fd(openat(nDirFd, szLeaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only a missing file counts as none. Any other failure must be told apart, or an unreadable
  // manifest would pass for a directory without an installation.
  if (!fd.valid()) return errno == ENOENT ? 0 : -1;
  pText->clear();
  char buf[1 << 15];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 1;
    pText->append(buf, static_cast<size_t>(n));
  }
}

// The SHA-256 the manifest records of szLeaf in nDirFd: of a file's
// contents, of a link's target text (st: its lstat). 0, or -1 with errno.
int ContentSha256(int nDirFd, const std::string& szLeaf, bool bLink, const struct stat& st,
                  std::string* pHex) {
  if (!bLink) return Sha256At(nDirFd, szLeaf, pHex);
  // readlinkat adds no terminator and returns the length, so the text is cut to n before it is
  // hashed: for the target "lib" the buffer has 4 bytes and n is 3.
  std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
  ssize_t n = readlinkat(nDirFd, szLeaf.c_str(), &target[0], target.size());
  if (n < 0) return -1;
  *pHex = InstallManifest::Sha256OfText(target.substr(0, static_cast<size_t>(n)));
  return 0;
}

// Whether nMode is of a manifest entry's szType ("dir", "file", "link", or
// another for anything else).
bool HasType(const std::string& szType, mode_t nMode) {
  return szType == "dir"    ? S_ISDIR(nMode)
         : szType == "file" ? S_ISREG(nMode)
         : szType == "link" ? S_ISLNK(nMode)
                            : !S_ISDIR(nMode) && !S_ISREG(nMode) && !S_ISLNK(nMode);
}

}  // namespace

Uninstaller::Uninstaller(ConsoleUI* pConsole) : m_pConsole(pConsole), m_bResumed(false) {}

// szFormat must hold exactly one %s, which szWhat fills. The result is kFailed, so that a caller
// can refuse and return in one statement.
int Uninstaller::Refused(const char* szFormat, const std::string& szWhat) {
  m_pConsole->ShowErrorMessage(szFormat, szWhat.c_str());
  return kFailed;
}

int Uninstaller::OpenDir() {
  m_dirFd.Reset(open(m_opts.szDir.c_str(), NoFollowPath::kDirFlags));
  if (m_dirFd.valid()) return 0;
  m_pConsole->ShowErrorMessage("ERROR: cannot open the install directory %s%s\n",
                               m_opts.szDir.c_str(), NoFollowPath::Reason(errno).c_str());
  return -1;
}

// 1 loaded (m_bResumed says from which file), 0 none, -1 unreadable (told).
int Uninstaller::LoadManifest() {
  std::string text;
  m_bResumed = false;
  int nRead = ReadAt(m_dirFd.get(), InstallManifest::kFileName, &text);
  // The usual name is tried first, so a manifest written by a new installation wins over one left
  // by an interrupted uninstall, and the run then does not count as resumed.
  if (nRead == 0) {
    nRead = ReadAt(m_dirFd.get(), kRemovingName, &text);
    m_bResumed = nRead == 1;
  }
  const char* szName = m_bResumed ? kRemovingName : InstallManifest::kFileName;
  if (nRead < 0) {
    m_pConsole->ShowErrorMessage("ERROR: cannot read %s/%s%s\n", m_opts.szDir.c_str(), szName,
                                 NoFollowPath::Reason(errno).c_str());
    return -1;
  }
  if (nRead == 0) return 0;
  std::string why;
  if (m_manifest.Parse(text, &why) != 0) {
    m_pConsole->ShowErrorMessage("ERROR: %s/%s is not an installation manifest: %s\n",
                                 m_opts.szDir.c_str(), szName, why.c_str());
    return -1;
  }
  return 1;
}

// Compares one entry of the manifest with what the directory holds.
void Uninstaller::Classify(const InstallManifest::Entry& e, Item* pItem) {
  pItem->szPath = e.szPath;
  pItem->szType = e.szType;
  pItem->nAction = kRemove;
  ScopedFd parent;
  std::string problem;
  if (NoFollowPath::OpenDir(m_dirFd.get(), Parent(e.szPath), &parent, &problem) != 0) {
    // Not in the install directory: what stands where its directory was is
    // the entry changed (or missing) itself.
    pItem->nAction = kGone;
    return;
  }
  const std::string leaf = Leaf(e.szPath);
  struct stat st;
  // The link itself is examined, not its target, so a dangling link still counts as present.
  if (fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    pItem->nAction = errno == ENOENT ? kGone : kKeepChanged;
    pItem->szWhy = "cannot be read" + NoFollowPath::Reason(errno);
    return;
  }
  if (e.szType == "data" || e.szType == "accounts") {
    pItem->nAction = kKeepData;
    pItem->szWhy = e.szType == "data" ? "the users' data" : "the password database";
    return;
  }
  if (e.bAdded) {
    pItem->nAction = kKeepAdded;
    pItem->szWhy = "added by the administrator";
    return;
  }
  if (!HasType(e.szType, st.st_mode)) {
    pItem->nAction = kKeepChanged;
    pItem->szWhy = "is no longer a " + (e.szType == "dir" ? std::string("directory") : e.szType);
    return;
  }
  // A link's own permission bits say nothing, and a negative nMode in the manifest turns the
  // comparison off. With 0644 recorded and 0100600 found, the masked value is 0600 and the reason
  // reads "mode 0644 is now 0600".
  if (!S_ISLNK(st.st_mode) && e.nMode >= 0 && static_cast<int>(st.st_mode & 07777) != e.nMode) {
    pItem->nAction = kKeepChanged;
    pItem->szWhy = "mode " + Octal(static_cast<unsigned>(e.nMode)) + " is now " +
                   Octal(static_cast<unsigned>(st.st_mode));
    return;
  }
  // Directories and other types have no recorded contents to compare; type and mode were enough
  // for them.
  if (e.szType != "file" && e.szType != "link") return;
  std::string sha;
  if (ContentSha256(parent.get(), leaf, e.szType == "link", st, &sha) != 0) {
    pItem->nAction = kKeepChanged;
    pItem->szWhy = "cannot be read" + NoFollowPath::Reason(errno);
  } else if (sha != e.szSha256) {
    pItem->nAction = kKeepChanged;
    pItem->szWhy = e.szType == "link" ? "points elsewhere" : "contents differ";
  } else if (e.szPath == m_manifest.m_szConfigFile && !m_manifest.m_szConfigWritten.empty() &&
             sha != m_manifest.m_szConfigWritten) {
    // An upgrade kept the administrator's config file (the new one went
    // beside it): it is theirs, not what an install wrote.
    pItem->nAction = kKeepChanged;
    pItem->szWhy = "edited by the administrator";
  }
}

// The installer's own backups of a top-level entry ("Bin.old").
bool Uninstaller::IsBackup(const std::string& szName) const {
  const std::string kOld = ".old";
  if (szName.size() <= kOld.size() || szName.compare(szName.size() - 4, 4, kOld) != 0) return false;
  const InstallManifest::Entry* p = m_manifest.Find(szName.substr(0, szName.size() - 4));
  return p != nullptr && p->szType != "data";
}

// Entries below szDir (a directory of the manifest, "" for the install
// directory) that the manifest does not name.
void Uninstaller::FindAdded(const std::string& szDir, std::vector<Item>* pAdded) {
  ScopedFd fd;
  std::string problem;
  // A directory that cannot be opened adds no items. What it holds is still not lost, since
  // RemoveItem takes away a kRemove directory only when it is empty.
  if (NoFollowPath::OpenDir(m_dirFd.get(), szDir, &fd, &problem) != 0) return;
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and fd
  // remains for ScopedFd to close.
  DIR* pDir = fdopendir(dup(fd.get()));
  if (pDir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* d = readdir(pDir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.push_back(d->d_name);
  }
  closedir(pDir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string rel = szDir.empty() ? name : szDir + "/" + name;
    // Entries the manifest names get their item from Classify. An added directory becomes a single
    // item and is not searched further.
    if (m_manifest.Find(rel) != nullptr) continue;
    // The manifest under either name is no item: Remove renames and deletes it itself, at fixed
    // points.
    if (szDir.empty() && (name == InstallManifest::kFileName || name == kRemovingName)) continue;
    Item item{rel, "added", kKeepAdded, "not installed by the package"};
    if (szDir.empty() && IsBackup(name)) item.szWhy = "a backup of the installer";
    if (szDir.empty() && name == kStage) item.szWhy = "an interrupted installation";
    pAdded->push_back(item);
  }
}

void Uninstaller::MakePlan() {
  m_items.clear();
  std::vector<Item> added;
  FindAdded("", &added);
  for (const InstallManifest::Entry& e : m_manifest.m_entries) {
    Item item;
    Classify(e, &item);
    // Only a directory that is to go itself is searched. One that is kept, for instance because
    // its mode changed, is listed without the added entries in it.
    if (e.szType == "dir" && item.nAction == kRemove) FindAdded(e.szPath, &added);
    m_items.push_back(item);
  }
  m_items.insert(m_items.end(), added.begin(), added.end());
  // A directory's path is a prefix of the paths below it and so sorts before them: "Bin",
  // "Bin.old", "Bin/tool". Remove relies on this when it walks the list backwards.
  std::stable_sort(m_items.begin(), m_items.end(),
                   [](const Item& a, const Item& b) { return a.szPath < b.szPath; });
}

// Works from the plan and changes nothing. Data, entries the manifest marks as added and the
// installer's backups are expected, so they are neither shown nor counted.
int Uninstaller::Verify() {
  int nDiffer = 0;
  for (const Item& item : m_items) {
    if (item.nAction == kKeepChanged) {
      m_pConsole->ShowMessage("changed: %s (%s)\n", item.szPath.c_str(), item.szWhy.c_str());
    } else if (item.nAction == kGone) {
      m_pConsole->ShowMessage("missing: %s\n", item.szPath.c_str());
    } else if (item.szType == "added" && item.szWhy != "a backup of the installer") {
      m_pConsole->ShowMessage("added: %s\n", item.szPath.c_str());
    } else {
      continue;
    }
    ++nDiffer;
  }
  // Only a hint: an interrupted uninstall does not fail the check by itself, the entries it
  // removed do, as missing.
  if (m_bResumed) {
    m_pConsole->ShowMessage("An uninstall of %s was interrupted; %s/uninstall --yes finishes it.\n",
                            m_opts.szDir.c_str(), m_opts.szDir.c_str());
  }
  if (nDiffer > 0) {
    m_pConsole->ShowMessage(nDiffer == 1 ? "%d entry of %s differs from what %s %s installed.\n"
                                         : "%d entries of %s differ from what %s %s installed.\n",
                            nDiffer, m_opts.szDir.c_str(), m_manifest.m_szProduct.c_str(),
                            m_manifest.m_szVersion.c_str());
    return kFailed;
  }
  m_pConsole->ShowMessage("%s holds %s %s as installed (%zu entries).\n", m_opts.szDir.c_str(),
                          m_manifest.m_szProduct.c_str(), m_manifest.m_szVersion.c_str(),
                          m_manifest.m_entries.size());
  return kDone;
}

// Without bPurge only kRemove items go. With it a changed file goes too, as does an added
// "Bin/notes", whose parent is "Bin", while an added "notes" directly in the install directory
// stays.
bool Uninstaller::Goes(const Item& item) const {
  if (item.nAction == kRemove) return true;
  if (!m_opts.bPurge || item.nAction == kGone) return false;
  // Purged: every entry of the manifest, what was added inside its
  // directories, and the installer's backups; never an entry of the install
  // directory that the installation did not make.
  return item.szType != "added" || !Parent(item.szPath).empty() ||
         item.szWhy == "a backup of the installer";
}

// Asks Goes just as Remove does, so the list shown is the one acted on. A directory listed for
// removal can still stay when something in it is kept.
void Uninstaller::ShowPlan() {
  for (const Item& item : m_items) {
    if (item.nAction == kGone) continue;
    if (Goes(item)) {
      m_pConsole->ShowMessage("remove: %s\n", item.szPath.c_str());
    } else {
      m_pConsole->ShowMessage("keep: %s (%s)\n", item.szPath.c_str(), item.szWhy.c_str());
    }
  }
}

// 1 yes, 0 no (or end of input).
int Uninstaller::Confirm() {
  const std::string label = "Remove " + m_manifest.m_szProduct + " from " + m_opts.szDir +
                            (m_opts.bPurge ? " with all its data" : "") + "? (yes/no)";
  for (;;) {
    char* szAnswer = m_pConsole->PromptForItem(label.c_str(), "no", nullptr, "\n");
    if (szAnswer == nullptr) return 0;
    // Stays -1 for an answer that is neither yes nor no, and the question is then asked again.
    int nResult = -1;
    if (strcasecmp(szAnswer, "y") == 0 || strcasecmp(szAnswer, "yes") == 0) nResult = 1;
    if (strcasecmp(szAnswer, "n") == 0 || strcasecmp(szAnswer, "no") == 0) nResult = 0;
    // The answer is the caller's to free, before either way out of this round.
    delete[] szAnswer;
    if (nResult >= 0) return nResult;
    m_pConsole->ShowErrorMessage("Please answer yes or no.\n");
  }
}

// Runs the recorded stop command: 0 stopped (or none), -1 it failed (told).
int Uninstaller::Stop() {
  std::vector<std::string> argv = m_manifest.m_stopCommand;
  if (argv.empty()) return 0;
  const std::string config = m_opts.szDir + "/" + m_manifest.m_szConfigFile;
  // Placeholders are replaced inside each argument, so a directory name with spaces cannot split
  // one argument into two.
  for (std::string& arg : argv) {
    const std::pair<const char*, const std::string*> holders[] = {
        {"{config}", &config}, {"{tree}", &m_opts.szDir}, {"{dir}", &m_opts.szDir}};
    for (const auto& h : holders) {
      // The search goes on behind the inserted text, so a path that itself contains the
      // placeholder cannot make the loop endless. "{dir}/x" with "/opt/a" becomes "/opt/a/x", and
      // the search resumes at 6.
      for (size_t n = arg.find(h.first); n != std::string::npos;
           n = arg.find(h.first, n + h.second->size()))
        arg.replace(n, strlen(h.first), *h.second);
    }
  }
  // A relative path with a slash means a program in the install directory, whatever the current
  // directory is. A bare name or an absolute path is passed on as it is.
  if (argv[0].find('/') != std::string::npos && argv[0][0] != '/') {
    // A program of the installation: an interrupted uninstall may have
    // removed it already, and the server with it.
    if (m_bResumed && !NoFollowPath::Exists(m_dirFd.get(), argv[0], false)) {
      m_pConsole->ShowMessage("The stop command %s is gone with the interrupted uninstall.\n",
                              argv[0].c_str());
      return 0;
    }
    argv[0] = m_opts.szDir + "/" + argv[0];
  }
  std::string output;
  const int nStatus = Subprocess::Run(argv, &output);
  // The command's output is shown only when it fails.
  if (nStatus == 0) return 0;
  m_pConsole->ShowErrorMessage("%s", output.c_str());
  if (!output.empty() && output.back() != '\n') m_pConsole->ShowErrorMessage("\n");
  m_pConsole->ShowErrorMessage(
      "ERROR: the stop command %s ended with status %d; nothing was removed from %s.\n",
      argv[0].c_str(), nStatus, m_opts.szDir.c_str());
  return -1;
}

// Removes one item, told in m_stayed when something stays that was to go.
int Uninstaller::RemoveItem(const Item& item) {
  ScopedFd parent;
  std::string problem;
  if (NoFollowPath::OpenDir(m_dirFd.get(), Parent(item.szPath), &parent, &problem) != 0) {
    // With its directory gone the item is gone too, which is the result wanted.
    if (errno == ENOENT) return 0;
    m_stayed.push_back(item.szPath + ": " + Parent(item.szPath) + " " + problem);
    return -1;
  }
  const std::string leaf = Leaf(item.szPath);
  // An item with another action gets here only in a purge. It is removed with all it holds,
  // because the plan may not list its contents; where, if set, names the entry below it that could
  // not go.
  if (item.nAction != kRemove) {
    std::string where;
    if (NoFollowPath::Remove(parent.get(), leaf, &where) == 0) return 0;
    m_stayed.push_back(item.szPath + (where.empty() ? "" : "/" + where) +
                       NoFollowPath::Reason(errno));
    return -1;
  }
  // A kRemove item is taken away singly, never with contents: without AT_REMOVEDIR unlinkat
  // refuses a directory, and with it one that is not empty.
  const int nFlags = item.szType == "dir" ? AT_REMOVEDIR : 0;
  if (unlinkat(parent.get(), leaf.c_str(), nFlags) == 0 || errno == ENOENT) return 0;
  // A directory that holds what is kept stays, as it should.
  if (item.szType == "dir" && (errno == ENOTEMPTY || errno == EEXIST)) return 0;
  // Noted here and not printed, so that Remove can go on with the other items and report all
  // failures together.
  m_stayed.push_back(item.szPath + NoFollowPath::Reason(errno));
  return -1;
}

int Uninstaller::Remove() {
  // Comes before the first deletion, so a half-removed tree never has a manifest under its usual
  // name. A resumed run has this step behind it.
  if (!m_bResumed &&
      renameat(m_dirFd.get(), InstallManifest::kFileName, m_dirFd.get(), kRemovingName) != 0) {
    return Refused("ERROR: cannot begin the uninstall of %s",
                   m_opts.szDir + NoFollowPath::Reason(errno) + "; nothing was removed.\n");
  }
  // Points into m_items, which must not change until the item is removed after the loop.
  const Item* pUninstaller = nullptr;
  std::vector<std::string> kept;
  // What a directory holds goes before the directory.
  for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
    const Item& item = *it;
    if (item.nAction == kGone) continue;
    if (!Goes(item)) {
      // Only changed entries are worth a warning at the end; ShowPlan has already given the
      // reasons for everything kept.
      if (item.nAction == kKeepChanged) kept.push_back(item.szPath + " (" + item.szWhy + ")");
      continue;
    }
    if (item.szPath == kUninstaller) {
      pUninstaller = &item;
      continue;
    }
    // The result is not needed: a failure is recorded in m_stayed, and one stubborn entry does not
    // stop the rest.
    RemoveItem(item);
  }
  if (pUninstaller != nullptr) RemoveItem(*pUninstaller);
  // If anything stayed, the renamed manifest stays as well, and the next run resumes from it.
  if (m_stayed.empty() && unlinkat(m_dirFd.get(), kRemovingName, 0) != 0 && errno != ENOENT)
    m_stayed.push_back(std::string(kRemovingName) + NoFollowPath::Reason(errno));

  for (const std::string& k : kept) {
    m_pConsole->ShowErrorMessage("Warning: kept %s/%s: changed since the install.\n",
                                 m_opts.szDir.c_str(), k.c_str());
  }
  for (const std::string& s : m_stayed) {
    m_pConsole->ShowErrorMessage("Warning: could not remove %s/%s\n", m_opts.szDir.c_str(),
                                 s.c_str());
  }
  if (!m_stayed.empty()) {
    m_pConsole->ShowErrorMessage(
        "ERROR: %s was not wholly removed from %s; run %s/uninstall again once the entries "
        "above can go.\n",
        m_manifest.m_szProduct.c_str(), m_opts.szDir.c_str(), m_opts.szDir.c_str());
    return kFailed;
  }
  m_dirFd.Close();
  // The directory goes only if the installation made it, and rmdir succeeds only on an empty one.
  // Kept entries therefore save it, which is no failure, just the other message.
  if (m_manifest.m_bMadeDir && rmdir(m_opts.szDir.c_str()) == 0) {
    m_pConsole->ShowMessage("%s was removed, and so was %s.\n", m_manifest.m_szProduct.c_str(),
                            m_opts.szDir.c_str());
  } else {
    m_pConsole->ShowMessage("%s was removed from %s.\n", m_manifest.m_szProduct.c_str(),
                            m_opts.szDir.c_str());
  }
  return kDone;
}

// The order of the steps is the safeguard: every refusal, the plan, the question and the stop
// command come before Remove, the one step that deletes.
int Uninstaller::Run(const Options& opts) {
  m_opts = opts;
  if (OpenDir() != 0) return kFailed;
  // Verifying and a dry run change nothing, so they skip the check of who else can write to the
  // directory.
  const bool bChanges = opts.nMode == kUninstall;
  if (bChanges) {
    std::string why;
    const int nTrust = InstallDirTrust::Check(opts.szDir, &why);
    if (nTrust <= 0) {
      return Refused(
          "ERROR: %s; the uninstaller does not work in a directory that another user "
          "can change. Nothing was removed.\n",
          why);
    }
  }
  int nLockFd = -1;
  char szWhy[512] = "";
  const int nLock = DirectoryLock::Lock(opts.szDir.c_str(), true, &nLockFd, szWhy, sizeof szWhy);
  // Holds the lock's descriptor until Run returns, so the manifest is read, the plan made and the
  // removal done under one lock. The other modes take it too, or they could describe a tree that
  // an installer is just changing.
  ScopedFd lock(nLockFd);
  if (nLock == DirectoryLock::kBusy) {
    return Refused(
        "ERROR: an installation or uninstall of %s is running; try again once it has "
        "ended.\n",
        opts.szDir);
  }
  if (nLock != DirectoryLock::kLocked) {
    return Refused("ERROR: cannot lock %s\n", opts.szDir + " (" + szWhy + ")");
  }
  const int nLoaded = LoadManifest();
  if (nLoaded < 0) return kFailed;
  if (nLoaded == 0) {
    m_pConsole->ShowErrorMessage("%s holds no installation manifest (%s): nothing %s.\n",
                                 opts.szDir.c_str(), InstallManifest::kFileName,
                                 opts.nMode == kVerify ? "to verify" : "to uninstall");
    // A result of its own, so that the caller can tell a directory without an installation from a
    // failure.
    return kNoManifest;
  }
  MakePlan();
  // Returns before the check for an interrupted installation, which Verify reports as an added
  // entry instead.
  if (opts.nMode == kVerify) return Verify();
  if (NoFollowPath::ExistsAt(m_dirFd.get(), kStage)) {
    return Refused(
        "ERROR: an installation into %s was interrupted; run its installer again "
        "first. Nothing was removed.\n",
        opts.szDir);
  }
  if (m_bResumed)
    m_pConsole->ShowMessage("An earlier uninstall of %s was interrupted; it is finished now.\n",
                            opts.szDir.c_str());
  m_pConsole->ShowMessage("%s %s in %s:\n", m_manifest.m_szProduct.c_str(),
                          m_manifest.m_szVersion.c_str(), opts.szDir.c_str());
  ShowPlan();
  // A dry run ends here, before the question and the stop command.
  if (opts.nMode == kDryRun) return kDone;
  // bYes skips the question. Declining, or the end of input, returns kFailed, so a caller does not
  // take the product for removed.
  if (!opts.bYes && Confirm() != 1) {
    m_pConsole->ShowMessage("Nothing was removed.\n");
    return kFailed;
  }
  // Stopped only after consent, and before the manifest is renamed: if the command fails, the
  // installation is still whole and its manifest in place.
  if (Stop() != 0) return kFailed;
  return Remove();
}
