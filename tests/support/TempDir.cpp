/*
 * Gives tests a throwaway directory and the small file helpers around it, built directly on POSIX
 * calls. A TempDir gets its path from mkdtemp; its destructor first leaves the directory if
 * Enter() was used, then hands the path to RemoveTree, which walks the tree twice: once to open up
 * directory modes, once to delete. The helpers report most failures to gtest as non-fatal, so a
 * test carries on after them.
 */
#include "tests/support/TempDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace orvex_test {

namespace {

// Gives the owner full access to directories only, for example 0555 becomes 0755: deleting an
// entry needs write and search permission on its directory, not on the entry itself.
int MakeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  // remove() unlinks files and calls rmdir on directories, so one callback serves both. A
  // directory must already be empty here, hence the FTW_DEPTH in RemoveTree.
  remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvex-" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    fprintf(stderr, "mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
    abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!saved_cwd_.empty() && chdir(saved_cwd_.c_str()) != 0) {
    fprintf(stderr, "chdir %s: %s\n", saved_cwd_.c_str(), strerror(errno));
  }
  RemoveTree(path_);
}

std::string TempDir::Sub(const std::string& name) const { return path_ + "/" + name; }

void TempDir::Enter() {
  char cwd[4096];
  // Only the first call saves the directory; a second Enter() would otherwise record the temporary
  // directory itself as the place to return to.
  if (saved_cwd_.empty() && getcwd(cwd, sizeof cwd) != nullptr) saved_cwd_ = cwd;
  if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir " << path_ << ": " << strerror(errno);
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path << ": " << strerror(errno);
    return;
  }
  size_t done = 0;
  // write() may accept fewer bytes than asked, so go on from where it stopped.
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "write " << path << ": " << strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  // The mode given to open() is reduced by the umask and ignored for an existing file. With umask
  // 022, 0666 would end as 0644; chmod sets it exactly.
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing and RemoveTree
  // still deletes it.
  return lstat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
  std::string part;
  for (size_t i = 0; i <= path.size(); ++i) {
    // Each slash ends one prefix: "/a/b" makes "/a", then "/a/b". The slash at index 0 is skipped,
    // as it would give an empty name.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir " << part << ": " << strerror(errno);
        return;
      }
    }
  }
}

void RemoveTree(const std::string& path) {
  if (path.empty() || !PathExists(path)) return;
  // The callbacks never stop a walk, so -1 is nftw's own failure to read an
  // entry, after which the rest of the tree would stay behind unseen.
  if (nftw(path.c_str(), MakeWritable, 16, FTW_PHYS) != 0) {
    ADD_FAILURE() << "making " << path << " writable stopped: " << strerror(errno);
  }
  // FTW_DEPTH visits contents before their directory; FTW_PHYS keeps the walk from following links
  // out of the tree.
  if (nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    ADD_FAILURE() << "removing " << path << " stopped: " << strerror(errno);
  }
}

void MakeDeepTree(const std::string& dir, const std::string& name, int levels,
                  const std::function<void(int fd, int level)>& at) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; fd >= 0 && level <= levels; ++level) {
    int next = -1;
    if (mkdirat(fd, name.c_str(), 0755) == 0) {
      next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) ADD_FAILURE() << "level " << level << " in " << dir << ": " << strerror(errno);
    // The parent is closed once its child is open, so the descriptors held here do not grow with
    // depth. A failed level leaves fd at -1, which ends the loop.
    close(fd);
    fd = next;
    if (fd >= 0) at(fd, level);
  }
  if (fd >= 0) close(fd);
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
  std::map<std::string, std::string> m;
  std::stringstream ss(ReadFile(path));
  std::string line;
  while (std::getline(ss, line)) {
    // Splits at the first '=', so "A=b=c" gives "A" the value "b=c". Finding one also proves that
    // line[0] exists.
    size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#') m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

}  // namespace orvex_test
