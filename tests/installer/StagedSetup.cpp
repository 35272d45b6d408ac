// staged-setup: a small second-stage installer on the framework, whose
// install is a StagedInstall, for the tests that kill it, interrupt it and
// fill its disk. The same program has two more modes, so that a test needs
// nothing but this binary:
//
//   staged-setup --make-payload DIR GENERATION [BIG_MB]
//       Makes the payload tree DIR of that generation (DIR must not exist):
//       Bin/setup (this program, the second stage), Bin/treecheck (this
//       program again, the check), a few files in Bin, Lib and Plugins whose
//       contents and some of whose names carry the generation, with BIG_MB
//       megabytes more in Plugins/media.dat, the seed of the users' data
//       Data/store.db, and the manifest Lib/manifest: "generation N", then
//       "<fnv-1a 64 hex> <size> <path>" for every file but Bin/setup, the
//       data and the manifest itself.
//
//   treecheck --check-tree TREE CONFIG [SUFFIX [DATA]]
//       Passes (status 0, "generation N in TREE (F files)") only when CONFIG
//       names TREE as InstallPath, its Generation is the manifest's, every
//       file of the manifest has its recorded size and digest, and Bin, Lib
//       and Plugins hold nothing else but the administrator's own files
//       (named "*.mine"). Without SUFFIX it reads the accounts too: TREE's
//       adm_b_db/users must hold the administrator "admin", and every entry
//       there must be a digest entry ("accounts: <names>" follows). With
//       SUFFIX the directories checked are "Bin<SUFFIX>", "Lib<SUFFIX>",
//       "Plugins<SUFFIX>" (".old": the backups). With DATA (the check's
//       "{dir}/Data"), that directory must hold store.db ("data: <path>"
//       follows). Otherwise status 1 with the first fault found.
//
//   staged-setup [--generation N] [--refuse] [--data] <installer options>
//       Installs the work directory's payload with Generation=N (default 1)
//       in its config file "staged.cfg", checked by Bin/treecheck on the
//       staged and on the installed tree, with the administrator "admin"
//       (password from "-cfg", or generated; an upgrade keeps the password of
//       an account that exists unless "-cfg" sets one). "--refuse" makes the
//       run stop before staging, once an earlier run's leftovers are dealt
//       with. "--data" declares "Data" a data entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/Descriptor.h"
#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"
#include "installer/StagedInstall.h"

namespace {

const char kManifest[] = "Lib/manifest";
const char* const kTopDirs[] = {"Bin", "Lib", "Plugins"};

// --- Files ---

// FNV-1a (64 bits) of a file's contents and its size; -1 when unreadable.
int DigestFile(const std::string& path, uint64_t* pDigest, uint64_t* pSize) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t h = 14695981039346656037ULL, n = 0;
  static char buf[1 << 16];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return -1;
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      h ^= static_cast<unsigned char>(buf[i]);
      h *= 1099511628211ULL;
    }
    n += static_cast<uint64_t>(got);
  }
  close(fd);
  *pDigest = h;
  *pSize = n;
  return 0;
}

int WriteWhole(const std::string& path, const std::string& text, int nMode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, nMode);
  if (fd < 0) return -1;
  int nResult = Descriptor::WriteAll(fd, text.data(), text.size());
  if (close(fd) != 0) nResult = -1;
  return nResult;
}

std::string ReadWhole(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Every entry below dir ("" at the top of the walk), relative to it,
// directories marked with a trailing '/'. -1 when a directory is unreadable.
int ListTree(const std::string& dir, const std::string& rel, std::vector<std::string>* pOut) {
  DIR* d = opendir((dir + "/" + rel).c_str());
  if (d == nullptr) return -1;
  int nResult = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat((dir + "/" + path).c_str(), &st) != 0) {
      nResult = -1;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      pOut->push_back(path + "/");
      if (ListTree(dir, path, pOut) != 0) nResult = -1;
    } else {
      pOut->push_back(path);
    }
  }
  closedir(d);
  return nResult;
}

// --- The payload ---

int MakePayload(const std::string& dir, int nGeneration, long nBigMb) {
  const std::string gen = std::to_string(nGeneration);
  const std::string self = ReadWhole("/proc/self/exe");
  if (self.empty()) {
    fprintf(stderr, "cannot read /proc/self/exe (%s)\n", strerror(errno));
    return 1;
  }
  for (const char* sub : {"", "/Bin", "/Lib", "/Lib/share", "/Plugins", "/Plugins/codecs",
                          "/Plugins/codecs/video", "/Data"}) {
    if (mkdir((dir + sub).c_str(), 0755) != 0) {
      fprintf(stderr, "cannot make %s%s (%s)\n", dir.c_str(), sub, strerror(errno));
      return 1;
    }
  }
  std::string line = "of generation " + gen + "\n";
  std::vector<std::pair<std::string, std::string>> files = {
      {"Bin/treecheck", self},
      {"Bin/tool.conf", "tool settings " + line},
      {"Lib/libpayload.so." + gen, std::string(20000, static_cast<char>('a' + nGeneration)) + line},
      {"Lib/share/strings.txt", "strings " + line},
      {"Plugins/common.plug", "a plug-in " + line},
      {"Plugins/gen" + gen + ".plug", "the plug-in only " + line},
      {"Plugins/codecs/video/codec.plug", "a codec " + line},
  };
  if (nBigMb > 0) {
    std::string big(static_cast<size_t>(nBigMb) << 20, static_cast<char>('0' + nGeneration % 10));
    files.push_back({"Plugins/media.dat", big + line});
  }
  std::string manifest = "generation " + gen + "\n";
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.first;
    int nMode = f.first.compare(0, 4, "Bin/") == 0 && f.second == self ? 0755 : 0644;
    uint64_t digest = 0, size = 0;
    if (WriteWhole(path, f.second, nMode) != 0 || DigestFile(path, &digest, &size) != 0) {
      fprintf(stderr, "cannot write %s (%s)\n", path.c_str(), strerror(errno));
      return 1;
    }
    char entry[64];
    snprintf(entry, sizeof entry, "%016" PRIx64 " %" PRIu64 " ", digest, size);
    manifest += entry + f.first + "\n";
  }
  if (WriteWhole(dir + "/Bin/setup", self, 0755) != 0 ||
      WriteWhole(dir + "/Data/store.db", "the seed of the data " + line, 0644) != 0 ||
      WriteWhole(dir + "/" + kManifest, manifest, 0644) != 0) {
    fprintf(stderr, "cannot write the payload's program or manifest (%s)\n", strerror(errno));
    return 1;
  }
  return 0;
}

// --- The check ---

// 0 with the generation in *pGeneration, or -1 with the reason in *pWhy.
int CheckTree(const std::string& tree, const std::string& config, const std::string& suffix,
              int* pGeneration, size_t* pFiles, std::string* pWhy) {
  std::map<std::string, std::string> cfg;
  for (const std::string& l : Lines(ReadWhole(config))) {
    size_t eq = l.find('=');
    if (eq != std::string::npos && l[0] != '#') cfg[l.substr(0, eq)] = l.substr(eq + 1);
  }
  struct stat a, b;
  if (cfg["InstallPath"].empty()) {
    *pWhy = "the config file " + config + " names no InstallPath";
    return -1;
  }
  if (stat(cfg["InstallPath"].c_str(), &a) != 0 || stat(tree.c_str(), &b) != 0 ||
      a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
    *pWhy = "the config file " + config + " names " + cfg["InstallPath"] + ", not " + tree;
    return -1;
  }

  // "Lib/x" of the manifest is "<tree>/Lib<suffix>/x".
  auto inTree = [&](const std::string& rel) {
    size_t slash = rel.find('/');
    return tree + "/" + rel.substr(0, slash) + suffix + rel.substr(slash);
  };
  std::vector<std::string> manifest = Lines(ReadWhole(inTree(kManifest)));
  if (manifest.empty() || manifest[0].compare(0, 11, "generation ") != 0) {
    *pWhy = inTree(kManifest) + " is missing or holds no generation";
    return -1;
  }
  const std::string gen = manifest[0].substr(11);
  if (cfg["Generation"] != gen) {
    *pWhy = "the config file " + config + " is of generation " + cfg["Generation"] +
            ", the payload of generation " + gen;
    return -1;
  }
  std::set<std::string> listed = {kManifest};
  for (size_t i = 1; i < manifest.size(); ++i) {
    char szDigest[17] = "";
    unsigned long long nSize = 0;
    int nAt = 0;
    if (sscanf(manifest[i].c_str(), "%16s %llu %n", szDigest, &nSize, &nAt) != 2 || nAt == 0) {
      *pWhy = "line " + std::to_string(i + 1) + " of the manifest is damaged";
      return -1;
    }
    const std::string rel = manifest[i].substr(static_cast<size_t>(nAt));
    listed.insert(rel);
    uint64_t digest = 0, size = 0;
    char szGot[17];
    if (DigestFile(inTree(rel), &digest, &size) != 0) {
      *pWhy = inTree(rel) + " cannot be read (" + strerror(errno) + ")";
      return -1;
    }
    snprintf(szGot, sizeof szGot, "%016" PRIx64, digest);
    if (size != nSize || strcmp(szGot, szDigest) != 0) {
      *pWhy = inTree(rel) + " is not the file of generation " + gen;
      return -1;
    }
  }
  for (const char* top : kTopDirs) {
    std::vector<std::string> found;
    const std::string base = tree + "/" + top + suffix;
    if (ListTree(base, "", &found) != 0) {
      *pWhy = base + " cannot be read whole";
      return -1;
    }
    for (const std::string& rel : found) {
      const bool bMine = rel.size() > 5 && rel.compare(rel.size() - 5, 5, ".mine") == 0;
      if (rel.back() != '/' && !bMine && listed.count(std::string(top) + "/" + rel) == 0) {
        *pWhy = base + "/" + rel + " is no file of generation " + gen;
        return -1;
      }
    }
  }
  *pGeneration = atoi(gen.c_str());
  *pFiles = listed.size();
  return 0;
}

// The accounts the server would run with: "<tree>/adm_b_db/users/*", each
// a digest entry, the administrator among them. 0 with the sorted names in
// *pNames, or -1 with *pWhy.
int CheckAccounts(const std::string& tree, std::string* pNames, std::string* pWhy) {
  const std::string users = tree + "/adm_b_db/users";
  std::vector<std::string> names;
  if (ListTree(users, "", &names) != 0) {
    *pWhy = "cannot read account " + users + " (" + strerror(errno) + ")";
    return -1;
  }
  std::set<std::string> sorted(names.begin(), names.end());
  for (const std::string& name : sorted) {
    const std::string entry = ReadWhole(users + "/" + name);
    if (entry.size() != 32 + 5 || entry.compare(32, 5, ";*;1\n") != 0 ||
        entry.find_first_not_of("0123456789abcdef") != 32) {
      *pWhy = "cannot read account " + users + "/" + name;
      return -1;
    }
    *pNames += (pNames->empty() ? "" : " ") + name;
  }
  if (sorted.count("admin") == 0) {
    *pWhy = "cannot read account " + users + "/admin";
    return -1;
  }
  return 0;
}

int RunCheck(const std::string& tree, const std::string& config, const std::string& suffix,
             const std::string& data) {
  int nGeneration = 0;
  size_t nFiles = 0;
  std::string why, accounts;
  if (CheckTree(tree, config, suffix, &nGeneration, &nFiles, &why) != 0 ||
      (suffix.empty() && CheckAccounts(tree, &accounts, &why) != 0)) {
    printf("check failed: %s\n", why.c_str());
    return 1;
  }
  struct stat st;
  if (!data.empty() && lstat((data + "/store.db").c_str(), &st) != 0) {
    printf("check failed: no data in %s\n", data.c_str());
    return 1;
  }
  printf("generation %d in %s (%zu files)\n", nGeneration, tree.c_str(), nFiles);
  if (suffix.empty()) printf("accounts: %s\n", accounts.c_str());
  if (!data.empty()) printf("data: %s\n", data.c_str());
  return 0;
}

// --- The installer ---

// The staged install of StagedSetup: the framework's, with a refusal of its
// own before anything is staged.
class SetupInstall : public StagedInstall {
 public:
  SetupInstall(ServerInstaller* pInstaller, int bRefuse)
      : StagedInstall(pInstaller), m_bRefuse(bRefuse) {}

 protected:
  int BeforeStaging() override {
    if (!m_bRefuse) return 0;
    Console()->ShowErrorMessage("ERROR: told to refuse the installation; nothing was staged.\n");
    return -1;
  }

 private:
  int m_bRefuse;
};

class StagedSetup : public ServerInstaller {
 public:
  enum { kExtraPort = kFirstCustomPort, kPortCount };

  StagedSetup() : m_nGeneration(1), m_bRefuse(0), m_bData(0) { m_nPorts = kPortCount; }

  void Init() override {
    ServerInstaller::Init();
    m_pPorts[kExtraPort].szName = "Extra";
  }

  void SetDefaults() override {
    ServerInstaller::SetDefaults();
    SetInstPort(kExtraPort, RandomPort(30000, 40000));
    delete[] m_szConfigFile;
    m_szConfigFile = NewText("staged.cfg");
    // The administrator's account is staged, and merged into "adm_b_db".
    if (m_szAdminUserID == nullptr) m_szAdminUserID = NewText("admin");
  }

  // Takes its own options out and hands the rest, in order, to the
  // framework's parse.
  void ParseCmdLine(int argc, const char** argv) override {
    std::vector<const char*> rest;
    for (int i = 0; i < argc; ++i) {
      if (i > 0 && strcmp(argv[i], "--generation") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
        m_nGeneration = atoi(argv[++i]);
      } else if (i > 0 && strcmp(argv[i], "--refuse") == 0) {
        m_bRefuse = 1;
      } else if (i > 0 && strcmp(argv[i], "--data") == 0) {
        m_bData = 1;
      } else {
        rest.push_back(argv[i]);
      }
    }
    ServerInstaller::ParseCmdLine(static_cast<int>(rest.size()), rest.data());
  }

  // The caller releases the text with delete[].
  char* GetConfigFileText() override {
    std::string s = "# staged test server\n";
    s += std::string("InstallPath=") + (m_szInstallPath ? m_szInstallPath : "") + "\n";
    s += "Generation=" + std::to_string(m_nGeneration) + "\n";
    s += std::string("AdminRealm=") + (m_szAdminRealm ? m_szAdminRealm : "") + "\n";
    for (int i = 0; i < m_nPorts; ++i) {
      s += std::string(m_pPorts[i].szName) + "Port=" + std::to_string(m_pPorts[i].nPort) + "\n";
    }
    return NewText("%s", s.c_str());
  }

  void Run(int argc, const char** argv) {
    Init();
    SetDefaults();
    ParseCmdLine(argc, argv);
    ResolveInstallPath();
    SetupInstall install(this, m_bRefuse);
    if (m_bData) {
      install.AddDataEntry("Data");
      install.SetCheckCommand(
          {"Bin/treecheck", "--check-tree", "{tree}", "{config}", "", "{dir}/Data"});
    } else {
      install.SetCheckCommand({"Bin/treecheck", "--check-tree", "{tree}", "{config}"});
    }
    if (install.Run() != 0) CleanUpAndExit(1, m_pConsoleUI);
    if (!m_bSilent) {
      m_pConsoleUI->ShowMessage("%sGeneration %d is installed in %s.\n",
                                install.CheckOutput().c_str(), m_nGeneration, m_szInstallPath);
    }
    CleanUpAndExit(0, m_pConsoleUI);
  }

 private:
  int m_nGeneration;
  int m_bRefuse;
  int m_bData;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && argc <= 6 && strcmp(argv[1], "--check-tree") == 0)
    return RunCheck(argv[2], argv[3], argc >= 5 ? argv[4] : "", argc == 6 ? argv[5] : "");
  if (argc >= 4 && argc <= 5 && strcmp(argv[1], "--make-payload") == 0)
    return MakePayload(argv[2], atoi(argv[3]), argc == 5 ? atol(argv[4]) : 0);
  // Run ends the process; the object is never destroyed, as the framework's
  // process-lifetime texts expect.
  StagedSetup* pSetup = new StagedSetup();
  pSetup->Run(argc, const_cast<const char**>(argv));
}
