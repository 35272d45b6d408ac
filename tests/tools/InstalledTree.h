// InstalledTree: an installation as StagedInstall leaves it, made for the
// uninstaller's tests: a small server tree, a data entry, a password
// database, the uninstaller image of one machine as "uninstall", and the
// manifest the framework's own InstallManifest writes of it. Plus a
// snapshot of a tree (every entry's kind, mode and contents) to tell what
// changed. Header only.
#ifndef TESTS_TOOLS_INSTALLEDTREE_H_
#define TESTS_TOOLS_INSTALLEDTREE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "installer/InstallManifest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace orvex_test {

// The uninstaller image the build made for cpu.
inline std::string UninstallerImage(const std::string& cpu) {
  return std::string(ORVEX_UNINSTALL_DIR) + "/" + cpu + "/uninstall";
}

// The machines the build made uninstaller images for.
inline std::vector<std::string> UninstallerCpus() {
  std::vector<std::string> cpus;
  std::string all = ORVEX_DECOMPRESSOR_CPUS;
  for (size_t at = 0; at <= all.size();) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    cpus.push_back(all.substr(at, comma - at));
    at = comma + 1;
  }
  return cpus;
}

// Every entry below dir (dir itself not included) as "kind mode [contents
// or link target]", by relative path; links are never followed.
inline std::map<std::string, std::string> Snapshot(const std::string& dir,
                                                   const std::string& rel = "") {
  std::map<std::string, std::string> all;
  const std::string here = rel.empty() ? dir : dir + "/" + rel;
  for (const std::string& name : DirNames(here)) {
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((dir + "/" + r).c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISDIR(st.st_mode)) {
      all[r] = "dir " + what;
      for (const auto& e : Snapshot(dir, r)) all[e.first] = e.second;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink((dir + "/" + r).c_str(), target, sizeof target);
      all[r] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      all[r] = "file " + what + ReadFile(dir + "/" + r);
    }
  }
  return all;
}

class InstalledTree {
 public:
  // Makes the installation in dir (made with mode 0755 when missing; then
  // the manifest says the install made it), with the image of cpu.
  InstalledTree(const std::string& dir, const std::string& cpu,
                const std::vector<std::string>& stop = {})
      : dir_(dir) {
    const bool made = !PathExists(dir);
    MakeDirs(dir + "/Bin");
    WriteFile(dir + "/Bin/medserver", "#!/bin/sh\necho server\n", 0755);
    WriteFile(dir + "/Bin/tool", "tool 1\n", 0755);
    MakeDirs(dir + "/Plugins/codecs");
    WriteFile(dir + "/Plugins/codecs/a.so", "codec a\n", 0644);
    WriteFile(dir + "/Plugins/b.so", "plugin b\n", 0644);
    WriteFile(dir + "/server.cfg", "Port=8080\n", 0600);
    symlink("Bin/medserver", (dir + "/current").c_str());
    MakeDirs(dir + "/Media/films");
    WriteFile(dir + "/Media/films/one.mp4", "the users' film\n", 0644);
    MakeDirs(dir + "/adm_b_db/users");
    WriteFile(dir + "/adm_b_db/users/admin", "admin:realm:digest\n", 0600);
    RunProgram({"cp", UninstallerImage(cpu), dir + "/uninstall"});
    InstallManifest m;
    m.m_szProduct = "Orvex Media Server";
    m.m_szVersion = "9.1";
    m.m_szConfigFile = "server.cfg";
    m.m_bMadeDir = made;
    m.m_stopCommand = stop;
    std::string why;
    EXPECT_EQ(m.Describe(dir, {{"Media", "data"}, {"adm_b_db", "accounts"}},
                         InstallManifest::kFileName, &why),
              0)
        << why;
    WriteFile(dir + "/" + InstallManifest::kFileName, m.Text(), 0644);
    for (const auto& e : m.m_entries) {
      if (e.szType != "data" && e.szType != "accounts") named_.push_back(e.szPath);
    }
    installed_ = Snapshot(dir);
  }

  // The entries the manifest names (data entries and databases aside).
  const std::vector<std::string>& Named() const { return named_; }
  // The tree as installed.
  const std::map<std::string, std::string>& Installed() const { return installed_; }

  // Runs the uninstaller in the tree (or prog, given the tree) with args.
  ChildResult Run(const std::vector<std::string>& args, const std::string& input = "",
                  const std::string& prog = "") const {
    std::vector<std::string> argv = {prog.empty() ? dir_ + "/uninstall" : prog};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!prog.empty()) argv.push_back(dir_);
    RunOptions opts;
    opts.input = input;
    opts.timeout_ms = 30000;
    return RunProgram(argv, opts);
  }

 private:
  std::string dir_;
  std::vector<std::string> named_;
  std::map<std::string, std::string> installed_;
};

}  // namespace orvex_test

#endif  // TESTS_TOOLS_INSTALLEDTREE_H_
