/*
 * Keeps the record of what an install put into a directory. Describe walks an installed tree and
 * gathers one entry per path, with type, mode, size and digest, and Text turns these together with
 * the header values and settings into lines of text. Load goes the other way: it reads the
 * manifest in an install directory and gives its text to Parse, which replaces the whole object.
 * Names are escaped on the way out and unescaped on the way in, so that tabs and line feeds can
 * serve as separators. Both ways in sort the entries by the same path order.
 */
#include "installer/InstallManifest.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "package/sha256.h"

const char InstallManifest::kFileName[] = ".orvex-manifest";

namespace {

const char kFormatKey[] = "OrvexManifest";
const char kSettings[] = "[Settings]";
const char kEntries[] = "[Entries]";

// The backslash is escaped too, so that the result can be undone without doubt: a name holding a
// real tab gives \t, while one holding a backslash and the letter t gives \\t.
std::string Escaped(const std::string& szName) {
  std::string s;
  for (char c : szName) {
    if (c == '\\') {
      s += "\\\\";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\n') {
      s += "\\n";
    } else {
      s += c;
    }
  }
  return s;
}

// Undoes Escaped. Returns -1 for a backslash at the end or before any character but a backslash, t
// or n; *pName then holds the part decoded so far.
int Unescaped(const std::string& szText, std::string* pName) {
  pName->clear();
  for (size_t i = 0; i < szText.size(); ++i) {
    if (szText[i] != '\\') {
      *pName += szText[i];
      continue;
    }
    // Steps onto the character after the backslash; the loop's own increment then passes it, so
    // the second of two backslashes does not start a new escape.
    if (++i == szText.size()) return -1;
    switch (szText[i]) {
      case '\\':
        *pName += '\\';
        break;
      case 't':
        *pName += '\t';
        break;
      case 'n':
        *pName += '\n';
        break;
      default:
        return -1;
    }
  }
  return 0;
}

// A value on one line: a line feed or carriage return would end it early.
std::string OneLine(const std::string& szValue) {
  std::string s = szValue;
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\r', ' ');
  return s;
}

// Splits at each tab and keeps empty fields, so that a field's position tells its meaning: two
// tabs in a row give an empty field between them, and an empty line gives one empty field, not
// none.
std::vector<std::string> Fields(const std::string& szLine) {
  std::vector<std::string> fields;
  size_t nAt = 0;
  for (;;) {
    size_t nTab = szLine.find('\t', nAt);
    fields.push_back(szLine.substr(nAt, nTab == std::string::npos ? nTab : nTab - nAt));
    if (nTab == std::string::npos) break;
    nAt = nTab + 1;
  }
  return fields;
}

// Path order with a directory before what it holds: '/' sorts first.
bool PathLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // By byte value '-' comes before '/', which would put "a-b" between "a" and "a/b". With the
    // slash first the order is "a", "a/b", "a-b", and a directory's contents follow it without a
    // gap.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    // Compared as unsigned, so that bytes above 127 sort after ASCII whether or not plain char is
    // signed.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Fills e (kind, mode, size and digest) for the entry at szPath of status
// st. 0, or -1 with *pWhy.
int DescribeEntry(const std::string& szPath, const struct stat& st, InstallManifest::Entry* pEntry,
                  std::string* pWhy) {
  // Stays for whatever is no directory, regular file or link, such as a FIFO or a device. Those
  // are never opened, and their size and digest stay unset.
  pEntry->szType = "other";
  pEntry->nMode = static_cast<int>(st.st_mode & 07777);
  if (S_ISDIR(st.st_mode)) {
    pEntry->szType = "dir";
  } else if (S_ISREG(st.st_mode)) {
    pEntry->szType = "file";
    pEntry->nSize = static_cast<long long>(st.st_size);
    if (InstallManifest::Sha256OfFile(szPath, &pEntry->szSha256) != 0) {
      *pWhy = szPath + " cannot be read (" + strerror(errno) + ")";
      return -1;
    }
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(szPath.c_str(), &target[0], target.size());
    if (n < 0) {
      *pWhy = szPath + " cannot be read (" + strerror(errno) + ")";
      return -1;
    }
    // readlink adds no NUL and returns the length, so the spare bytes are cut off before the
    // target is hashed.
    target.resize(static_cast<size_t>(n));
    pEntry->szType = "link";
    pEntry->nSize = static_cast<long long>(n);
    pEntry->szSha256 = InstallManifest::Sha256OfText(target);
  }
  return 0;
}

// Adds the entries below szTree/szRel, depth first; szRel is "" at the top. Entries are appended
// as they are met, so after a failure *pEntries holds those found before it.
int Walk(const std::string& szTree, const std::string& szRel,
         const std::vector<std::pair<std::string, std::string>>& kept, const std::string& szSkip,
         std::vector<InstallManifest::Entry>* pEntries, std::string* pWhy) {
  const std::string dir = szRel.empty() ? szTree : szTree + "/" + szRel;
  DIR* pDir = opendir(dir.c_str());
  if (pDir == nullptr) {
    *pWhy = dir + " cannot be read (" + strerror(errno) + ")";
    return -1;
  }
  std::vector<std::string> names;
  while (struct dirent* pEnt = readdir(pDir)) {
    if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
      names.push_back(pEnt->d_name);
  }
  // All names are read before going deeper, so only one directory is open at a time, however deep
  // the tree is.
  closedir(pDir);
  for (const std::string& name : names) {
    const std::string rel = szRel.empty() ? name : szRel + "/" + name;
    const std::string path = szTree + "/" + rel;
    // Only the top level is compared: an entry of the same name in a subdirectory is recorded as
    // usual.
    if (szRel.empty() && name == szSkip) continue;
    auto k =
        std::find_if(kept.begin(), kept.end(), [&](const std::pair<std::string, std::string>& p) {
          return szRel.empty() && p.first == name;
        });
    if (k != kept.end()) {
      // A kept top-level name is recorded with the type the caller paired with it, and is neither
      // examined nor entered: its mode, size and digest stay unknown.
      pEntries->push_back({k->second, -1, -1, "", rel, false});
      continue;
    }
    struct stat st;
    // lstat, not stat: a link is recorded as itself, and one to a directory does not lead the walk
    // out of the tree or round in a circle.
    if (lstat(path.c_str(), &st) != 0) {
      *pWhy = path + " cannot be examined (" + strerror(errno) + ")";
      return -1;
    }
    InstallManifest::Entry e{"", -1, -1, "", rel, false};
    if (DescribeEntry(path, st, &e, pWhy) != 0) return -1;
    pEntries->push_back(e);
    if (S_ISDIR(st.st_mode) && Walk(szTree, rel, kept, szSkip, pEntries, pWhy) != 0) return -1;
  }
  return 0;
}

// One entry line (already split at its tabs) into *pEntry. 0, or -1 with
// *pWhy telling what is wrong with it.
int ParseEntry(const std::vector<std::string>& f, InstallManifest::Entry* pEntry,
               std::string* pWhy) {
  char* pStop = nullptr;
  // The order is type, mode, size, digest, path, then optionally "added". The path is unescaped
  // here, after the split, since its own tabs are escaped in the line.
  if (f.size() < 5 || f[0].empty() || Unescaped(f[4], &pEntry->szPath) != 0 ||
      pEntry->szPath.empty()) {
    *pWhy = "is no entry of five tab-separated fields";
    return -1;
  }
  pEntry->szType = f[0];
  pEntry->bAdded = f.size() > 5 && f[5] == "added";
  // A "-" leaves the field as the caller set it, so the entry must come in with -1 for mode and
  // size and an empty digest.
  if (f[1] != "-") {
    // Base 8, so "0644" is read as 420, the value of the mode bits. A stray digit such as the 8 in
    // "0684" stops the conversion and is refused below.
    pEntry->nMode = static_cast<int>(strtol(f[1].c_str(), &pStop, 8));
    if (f[1].empty() || *pStop != '\0' || pEntry->nMode < 0 || pEntry->nMode > 07777) {
      *pWhy = "has no octal mode";
      return -1;
    }
  }
  if (f[2] != "-") {
    pEntry->nSize = strtoll(f[2].c_str(), &pStop, 10);
    if (f[2].empty() || *pStop != '\0' || pEntry->nSize < 0) {
      *pWhy = "has no size";
      return -1;
    }
  }
  if (f[3] != "-") {
    // Only lowercase hex digits pass, two for each digest byte.
    if (f[3].size() != 2 * kSha256Size ||
        f[3].find_first_not_of("0123456789abcdef") != std::string::npos) {
      *pWhy = "has no SHA-256";
      return -1;
    }
    pEntry->szSha256 = f[3];
  }
  return 0;
}

}  // namespace

InstallManifest::InstallManifest() : m_bMadeDir(0) {}

std::string InstallManifest::Sha256OfText(const std::string& szText) {
  uint8_t abDigest[kSha256Size];
  char szHex[2 * kSha256Size + 1];
  OV_sha256_data(szText.data(), szText.size(), abDigest);
  return OV_sha256_text(abDigest, szHex);
}

// Reads in pieces, so the file's size does not matter for memory. *pHex is set only on success; on
// -1 errno tells the reason, which DescribeEntry puts into its message.
int InstallManifest::Sha256OfFile(const std::string& szPath, std::string* pHex) {
  // With O_NOFOLLOW a link that has taken the file's place since lstat makes the open fail, rather
  // than giving the digest of another file.
  int fd = open(szPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  OV_sha256_state state;
  OV_sha256_init(&state);
  char buf[1 << 15];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and the caller needs the one from read.
      int nErr = errno;
      close(fd);
      errno = nErr;
      return -1;
    }
    if (n == 0) break;
    OV_sha256_append(&state, buf, static_cast<size_t>(n));
  }
  close(fd);
  uint8_t abDigest[kSha256Size];
  char szHex[2 * kSha256Size + 1];
  OV_sha256_finish(&state, abDigest);
  *pHex = OV_sha256_text(abDigest, szHex);
  return 0;
}

int InstallManifest::Describe(const std::string& szTree,
                              const std::vector<std::pair<std::string, std::string>>& kept,
                              const std::string& szSkip, std::string* pWhy) {
  // Walk appends to m_entries, so entries already in the object stay and are sorted in with the
  // new ones.
  if (Walk(szTree, "", kept, szSkip, &m_entries, pWhy) != 0) return -1;
  // readdir gives names in no fixed order; sorting makes the text the same for the same tree.
  std::sort(m_entries.begin(), m_entries.end(),
            [](const Entry& a, const Entry& b) { return PathLess(a.szPath, b.szPath); });
  return 0;
}

std::string InstallManifest::Text() const {
  std::string s = "# Orvex installation manifest: what the last install put here.\n";
  s += std::string(kFormatKey) + "=1\n";
  const std::pair<const char*, const std::string*> header[] = {
      {"Product", &m_szProduct},
      {"Version", &m_szVersion},
      {"ArchiveDigest", &m_szArchiveDigest},
      {"InstalledAt", &m_szInstalledAt},
      {"ConfigFile", &m_szConfigFile},
      {"ConfigWritten", &m_szConfigWritten}};
  // Line breaks become spaces, so a value cannot begin a line of its own and be read as another
  // key or section. Unlike the escaping of paths, this is not undone on reading.
  for (const auto& h : header) s += std::string(h.first) + "=" + OneLine(*h.second) + "\n";
  // An empty command gets no line: "StopCommand=" would be read back as one empty argument.
  if (!m_stopCommand.empty()) {
    s += "StopCommand=";
    for (size_t i = 0; i < m_stopCommand.size(); ++i)
      s += (i > 0 ? "\t" : "") + Escaped(m_stopCommand[i]);
    s += "\n";
  }
  if (m_bMadeDir) s += "MadeInstallDir=1\n";
  s += std::string(kSettings) + "\n";
  for (const auto& setting : m_settings) s += setting.first + "=" + OneLine(setting.second) + "\n";
  s += std::string(kEntries) + "\n";
  for (const Entry& e : m_entries) {
    // An unknown mode is written as "-". A directory of mode 0755 named Bin thus gives the fields
    // dir, 0755, -, - and Bin.
    char szMode[16] = "-";
    if (e.nMode >= 0) snprintf(szMode, sizeof szMode, "%04o", static_cast<unsigned>(e.nMode));
    s += e.szType + "\t" + szMode + "\t" + (e.nSize >= 0 ? std::to_string(e.nSize) : "-") + "\t" +
         (e.szSha256.empty() ? "-" : e.szSha256) + "\t" + Escaped(e.szPath) +
         (e.bAdded ? "\tadded\n" : "\n");
  }
  return s;
}

// Takes one header line. Names it does not know are passed over without an error, and a name given
// twice keeps its later value.
int InstallManifest::ParseHeader(const std::string& szName, const std::string& szValue,
                                 bool* pFormat, std::string* pWhy) {
  const std::pair<const char*, std::string*> fields[] = {{"Product", &m_szProduct},
                                                         {"Version", &m_szVersion},
                                                         {"ArchiveDigest", &m_szArchiveDigest},
                                                         {"InstalledAt", &m_szInstalledAt},
                                                         {"ConfigFile", &m_szConfigFile},
                                                         {"ConfigWritten", &m_szConfigWritten}};
  if (szName == kFormatKey) {
    if (szValue != "1") {
      *pWhy = "the manifest is of format " + szValue + ", this installer reads format 1";
      return -1;
    }
    *pFormat = true;
  }
  for (const auto& f : fields) {
    if (szName == f.first) *f.second = szValue;
  }
  if (szName == "MadeInstallDir") m_bMadeDir = szValue == "1";
  if (szName == "StopCommand") {
    m_stopCommand.clear();
    for (const std::string& field : Fields(szValue)) {
      std::string arg;
      if (Unescaped(field, &arg) != 0) {
        *pWhy = "the stop command " + szValue + " is not of the format";
        return -1;
      }
      m_stopCommand.push_back(arg);
    }
  }
  return 0;
}

// Drops what the object held before. The sections only go forward, from header to settings to
// entries, and the settings may be left out. After -1 the object holds what was read up to the bad
// line.
int InstallManifest::Parse(const std::string& szText, std::string* pWhy) {
  *this = InstallManifest();
  enum { kHeader, kInSettings, kInEntries } part = kHeader;
  bool bFormat = false;
  size_t nAt = 0;
  for (int nLine = 1; nAt < szText.size(); ++nLine) {
    size_t nEnd = szText.find('\n', nAt);
    // The last line may lack its line feed; nAt then ends up past the end of the text and the loop
    // stops.
    if (nEnd == std::string::npos) nEnd = szText.size();
    const std::string line = szText.substr(nAt, nEnd - nAt);
    nAt = nEnd + 1;
    const std::string where = "line " + std::to_string(nLine) + " ";
    std::string why;
    if (line.empty() || line[0] == '#') continue;
    if (line == kSettings && part == kHeader) {
      part = kInSettings;
    } else if (line == kEntries && part != kInEntries) {
      part = kInEntries;
    } else if (part == kInEntries) {
      Entry e{"", -1, -1, "", "", false};
      if (ParseEntry(Fields(line), &e, &why) != 0) {
        *pWhy = where + why;
        return -1;
      }
      m_entries.push_back(e);
    } else {
      // Splits at the first '=', so a value may hold more of them: "A=b=c" gives the name A and
      // the value "b=c".
      size_t nEq = line.find('=');
      if (nEq == std::string::npos || nEq == 0) {
        *pWhy = where + "is no Name=Value line";
        return -1;
      }
      const std::string name = line.substr(0, nEq), value = line.substr(nEq + 1);
      if (part == kInSettings) {
        m_settings.emplace_back(name, value);
      } else if (ParseHeader(name, value, &bFormat, pWhy) != 0) {
        return -1;
      }
    }
  }
  // Checked once all lines are read, so the format line may stand anywhere in the header. An empty
  // text fails here as well.
  if (!bFormat) {
    *pWhy = std::string("the manifest names no format (") + kFormatKey + "=1)";
    return -1;
  }
  // Keeps the path order even when the lines of the text come in another one.
  std::sort(m_entries.begin(), m_entries.end(),
            [](const Entry& a, const Entry& b) { return PathLess(a.szPath, b.szPath); });
  return 0;
}

// Returns 1 when a manifest was read, 0 when there is none, and -1 with *pWhy when it cannot be
// read or parsed. On 0 the object is left as it was.
int InstallManifest::Load(const std::string& szInstallDir, std::string* pWhy) {
  const std::string path = szInstallDir + "/" + kFileName;
  // A link under the manifest's name is refused: the open fails with ELOOP, which is reported as
  // an error and not as a missing manifest.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    *pWhy = path + " cannot be read (" + strerror(errno) + ")";
    return -1;
  }
  std::string text;
  char buf[1 << 15];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pWhy = path + " cannot be read (" + strerror(errno) + ")";
      close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::string why;
  if (Parse(text, &why) != 0) {
    *pWhy = path + ": " + why;
    return -1;
  }
  return 1;
}

// Compares the path exactly, relative to the install directory and unescaped. The pointer leads
// into m_entries and is no longer valid after another Describe, Load or Parse; null when there is
// no such entry.
const InstallManifest::Entry* InstallManifest::Find(const std::string& szPath) const {
  for (const Entry& e : m_entries) {
    if (e.szPath == szPath) return &e;
  }
  return nullptr;
}

// Names match whatever their case. The pointer leads into m_settings, so it ends with the next
// Parse; null means the name is not there, while an empty value gives a pointer to "".
const std::string* InstallManifest::Setting(const std::string& szName) const {
  // A key given twice takes its later value, as in the installer config file.
  for (auto it = m_settings.rbegin(); it != m_settings.rend(); ++it) {
    if (strcasecmp(it->first.c_str(), szName.c_str()) == 0) return &it->second;
  }
  return nullptr;
}
