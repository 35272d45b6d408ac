// Whether the manifest of an install directory describes the tree that is
// there: every entry it lists is there with its kind, mode, size and
// SHA-256 (computed by sha256sum, not by the kit), and every entry of the
// directory is listed, except the backups ("*.old"), the stage and what is
// listed by name only (data, accounts). Header only, for the installer's
// tests.
#ifndef TESTS_INSTALLER_MANIFESTCHECK_H_
#define TESTS_INSTALLER_MANIFESTCHECK_H_

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "installer/InstallManifest.h"
#include "tests/support/ChildProcess.h"

namespace orvex_test {

inline bool SkippedAtTop(const std::string& name) {
  auto ends = [&](const char* suffix) {
    size_t n = strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  return name == InstallManifest::kFileName || name.compare(0, 12, ".orvex-setup") == 0 ||
         ends(".old") || ends(".unremovable");
}

// Every entry below dir/rel, relative to dir.
inline void ListEntries(const std::string& dir, const std::string& rel,
                        const std::set<std::string>& byName, std::vector<std::string>* pOut) {
  DIR* d = opendir((rel.empty() ? dir : dir + "/" + rel).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (rel.empty() && SkippedAtTop(name))) continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    pOut->push_back(path);
    struct stat st;
    if (byName.count(path) == 0 && lstat((dir + "/" + path).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      ListEntries(dir, path, byName, pOut);
  }
  closedir(d);
}

// "" when the manifest of dir describes dir, else the first difference.
inline std::string ManifestMismatch(const std::string& dir) {
  InstallManifest m;
  std::string why;
  if (m.Load(dir, &why) != 1) return "no manifest can be read: " + why;
  std::set<std::string> byName, listed;
  std::vector<std::string> files;
  for (const InstallManifest::Entry& e : m.m_entries) {
    listed.insert(e.szPath);
    const std::string path = dir + "/" + e.szPath;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return e.szPath + " is listed but not there";
    if (e.szType == "data" || e.szType == "accounts") {
      byName.insert(e.szPath);
      continue;
    }
    const char* szKind = S_ISDIR(st.st_mode)   ? "dir"
                         : S_ISREG(st.st_mode) ? "file"
                         : S_ISLNK(st.st_mode) ? "link"
                                               : "other";
    if (e.szType != szKind) return e.szPath + " is a " + szKind + ", listed as " + e.szType;
    if (e.nMode != static_cast<int>(st.st_mode & 07777))
      return e.szPath + " has another mode than listed";
    if (e.szType == "file") {
      if (e.nSize != static_cast<long long>(st.st_size)) return e.szPath + " has another size";
      files.push_back(e.szPath);
    }
  }
  if (!files.empty()) {
    std::vector<std::string> argv = {"sha256sum", "--"};
    for (const std::string& f : files) argv.push_back(f);
    RunOptions opts;
    opts.cwd = dir;
    ChildResult r = RunProgram(argv, opts);
    if (r.status != 0) return "sha256sum failed: " + r.err;
    std::map<std::string, std::string> sums;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t end = r.out.find('\n', at);
      const std::string line = r.out.substr(at, end - at);
      if (line.size() > 66) sums[line.substr(66)] = line.substr(0, 64);
      at = end == std::string::npos ? r.out.size() : end + 1;
    }
    for (const std::string& f : files) {
      if (sums[f] != m.Find(f)->szSha256) return f + " is not the file listed";
    }
  }
  std::vector<std::string> present;
  ListEntries(dir, "", byName, &present);
  for (const std::string& p : present) {
    if (listed.count(p) == 0) return p + " is there but not listed";
  }
  return "";
}

}  // namespace orvex_test

#endif  // TESTS_INSTALLER_MANIFESTCHECK_H_
