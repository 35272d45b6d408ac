#include "tools/ovpack/PayloadArchiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/PackageFormat.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/Subprocess.h"

namespace {

// 2000-01-01 00:00:00 UTC: late enough for the two-second DOS times of zip.
const long long kFixedTime = 946684800LL;

// The sorted names in a directory, without "." and "..". Returns -1 when it
// cannot be read.
int SortedEntries(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return 0;
}

int WriteString(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return -1;
  }
  char buf[1 << 16];
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -1;
    if (n <= 0) break;
    if (WriteString(out, std::string(buf, static_cast<size_t>(n))) != 0) {
      rc = -1;
      break;
    }
  }
  close(in);
  if (fchmod(out, mode) != 0) rc = -1;
  if (close(out) != 0) rc = -1;
  return rc;
}

// Copies the tree below from into to (which exists), appending the relative
// names in walk order (each directory before what it holds).
int CopyTree(const std::string& from, const std::string& to, const std::string& rel,
             std::vector<std::string>& names) {
  std::vector<std::string> entries;
  if (SortedEntries(from, entries) != 0) {
    return Fail(kOvpackFailed, "cannot read directory %s (%s)", from.c_str(), strerror(errno));
  }
  for (const std::string& e : entries) {
    const std::string src = from + "/" + e;
    const std::string dst = to + "/" + e;
    const std::string name = rel.empty() ? e : rel + "/" + e;
    if (name.find('\n') != std::string::npos) {
      return Fail(kOvpackFailed, "cannot pack %s in a zip archive: its name holds a newline",
                  src.c_str());
    }
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) {
      return Fail(kOvpackFailed, "cannot read %s (%s)", src.c_str(), strerror(errno));
    }
    names.push_back(name);
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(dst.c_str(), 0700) != 0) {
        return Fail(kOvpackFailed, "cannot copy %s (%s)", src.c_str(), strerror(errno));
      }
      int rc = CopyTree(src, dst, name, names);
      if (rc != kOvpackOk) return rc;
      chmod(dst.c_str(), st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      if (CopyFile(src, dst, st.st_mode & 07777) != 0) {
        return Fail(kOvpackFailed, "cannot copy %s (%s)", src.c_str(), strerror(errno));
      }
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      ssize_t n = readlink(src.c_str(), target.data(), target.size() - 1);
      if (n < 0 ||
          symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), dst.c_str()) != 0) {
        return Fail(kOvpackFailed, "cannot copy link %s (%s)", src.c_str(), strerror(errno));
      }
    } else {
      return Fail(kOvpackFailed, "cannot pack %s in a zip archive: not a file, link or directory",
                  src.c_str());
    }
  }
  return kOvpackOk;
}

int PackTar(const std::string& dir, const std::string& tag, const std::string& archivePath) {
  std::vector<std::string> top;
  if (SortedEntries(dir, top) != 0) {
    return Fail(kOvpackFailed, "cannot read directory %s (%s)", dir.c_str(), strerror(errno));
  }
  std::vector<std::string> compressor;
  for (const char* const* p = PackageFormat::FindTag(tag.c_str())->pPackTool; *p != nullptr; ++p) {
    compressor.push_back(*p);
  }
  const std::vector<std::string> tar = {"tar",
                                        "--create",
                                        "--file=-",
                                        "--format=gnu",
                                        "--sort=name",
                                        "--owner=0",
                                        "--group=0",
                                        "--numeric-owner",
                                        "--mtime=@" + std::to_string(PayloadArchiver::EntryTime()),
                                        "--directory=" + dir,
                                        "--null",
                                        "--verbatim-files-from",
                                        "--files-from=-"};

  int out = open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    return Fail(kOvpackFailed, "cannot create %s (%s)", archivePath.c_str(), strerror(errno));
  }
  int names[2], data[2];
  if (pipe2(names, O_CLOEXEC) != 0 || pipe2(data, O_CLOEXEC) != 0) {
    close(out);
    return Fail(kOvpackFailed, "cannot make a pipe (%s)", strerror(errno));
  }
  pid_t tarPid = Subprocess::Start(tar, names[0], data[1]);
  pid_t zipPid = Subprocess::Start(compressor, data[0], out);
  close(names[0]);
  close(data[0]);
  close(data[1]);
  close(out);

  std::string list;
  for (const std::string& n : top) list += n + '\0';
  WriteString(names[1], list);
  close(names[1]);

  std::string tarWhy, zipWhy;
  int tarRc = Subprocess::Wait(tarPid, tarWhy);
  int zipRc = Subprocess::Wait(zipPid, zipWhy);
  // A compressor that failed leaves tar with a broken pipe: name the cause.
  if (zipRc != 0) {
    return Fail(kOvpackFailed, "%s failed (%s)", compressor[0].c_str(), zipWhy.c_str());
  }
  if (tarRc != 0) {
    return Fail(kOvpackFailed, "tar could not pack %s (%s)", dir.c_str(), tarWhy.c_str());
  }
  return kOvpackOk;
}

int PackZip(const std::string& dir, const std::string& archivePath, const std::string& scratchDir) {
  const std::string tree = scratchDir + "/tree";
  if (mkdir(tree.c_str(), 0700) != 0) {
    return Fail(kOvpackFailed, "cannot create %s (%s)", tree.c_str(), strerror(errno));
  }
  std::vector<std::string> names;
  int rc = CopyTree(dir, tree, "", names);
  if (rc != kOvpackOk) return rc;

  // Children first, so that setting a time changes no parent's afterwards.
  const long long t = PayloadArchiver::EntryTime();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    utimensat(AT_FDCWD, (tree + "/" + *it).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  int list[2];
  if (pipe2(list, O_CLOEXEC) != 0) {
    return Fail(kOvpackFailed, "cannot make a pipe (%s)", strerror(errno));
  }
  // -X leaves out owners and extra time fields; TZ=UTC makes the local DOS
  // times the same on every machine.
  // zip runs inside the copy, so it gets the archive's path from the root.
  std::string target = archivePath;
  if (target[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return Fail(kOvpackFailed, "cannot read the current directory (%s)", strerror(errno));
    }
    target = std::string(cwd) + "/" + target;
  }
  pid_t pid = Subprocess::Start({"zip", "-X", "-y", "-q", "-@", target}, list[0], -1, tree.c_str(),
                                {"TZ=UTC"});
  close(list[0]);
  std::string text;
  for (const std::string& n : names) text += n + '\n';
  WriteString(list[1], text);
  close(list[1]);
  std::string why;
  if (Subprocess::Wait(pid, why) != 0) {
    return Fail(kOvpackFailed, "zip could not pack %s (%s)", dir.c_str(), why.c_str());
  }
  return kOvpackOk;
}

int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  return (flag == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : 1;
}

}  // namespace

int PayloadArchiver::HasSecondStage(const std::string& dir) {
  static const char* const kForms[] = {"Bin/setup", "Bin/setup.sh", "Bin/setup.pl", "Bin/setup.py"};
  for (const char* form : kForms) {
    struct stat st;
    if (stat((dir + "/" + form).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return 1;
  }
  return 0;
}

long long PayloadArchiver::EntryTime() {
  const char* sz = getenv("SOURCE_DATE_EPOCH");
  if (sz != nullptr && *sz != '\0' && strspn(sz, "0123456789") == strlen(sz) && strlen(sz) < 16) {
    return atoll(sz);
  }
  return kFixedTime;
}

int PayloadArchiver::Pack(const std::string& dir, const std::string& tag,
                          const std::string& archivePath, const std::string& scratchDir) {
  const PackageTag* pTag = PackageFormat::FindTag(tag.c_str());
  if (pTag == nullptr) return Fail(kOvpackFailed, "unknown tag \"%s\"", tag.c_str());
  if (pTag->pPackTool == nullptr) return PackZip(dir, archivePath, scratchDir);
  return PackTar(dir, tag, archivePath);
}

int PayloadArchiver::RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}
