#include "tools/ovpack/PayloadArchiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/Descriptor.h"
#include "package/PackageFormat.h"
#include "tools/ovpack/ChunkCompressor.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/Pipeline.h"
#include "tools/ovpack/Progress.h"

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

int CopyFile(const std::string& from, const std::string& to, mode_t mode, Progress* pProgress) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return -1;
  }
  std::vector<char> buf(1 << 16);
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR && Interruption::Pending() == 0) continue;
    if (n < 0) rc = -1;
    if (n <= 0) break;
    if (Descriptor::WriteAll(out, buf.data(), static_cast<size_t>(n)) != 0) {
      rc = -1;
      break;
    }
    if (pProgress != nullptr) pProgress->Advance(static_cast<size_t>(n));
  }
  close(in);
  if (fchmod(out, mode) != 0) rc = -1;
  if (close(out) != 0) rc = -1;
  return rc;
}

// zip leaves out a member whose name holds a carriage return (or takes a
// newline for the end of the name), and unzip writes names without the
// other control characters and the byte 0xff: a name with one of them would
// not come back as it is.
bool ZipKeeps(unsigned char c) { return c >= 0x20 && c != 0x7f && c != 0xff; }

bool ZipKeepsName(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return ZipKeeps(c); });
}

// The name for a message: C escapes for the control characters, \xHH for
// the other bytes zip cannot keep, and a backslash doubled.
std::string Escaped(const std::string& name) {
  std::string s;
  for (unsigned char c : name) {
    if (c >= 0x07 && c <= 0x0d) {
      s += '\\';
      s += "abtnvfr"[c - 0x07];
    } else if (!ZipKeeps(c)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    } else {
      if (c == '\\') s += '\\';
      s += static_cast<char>(c);
    }
  }
  return s;
}

// Copies the tree below from into to (which exists), appending the relative
// names in walk order (each directory before what it holds).
int CopyTree(const std::string& from, const std::string& to, const std::string& rel,
             std::vector<std::string>& names, Progress* pProgress) {
  std::vector<std::string> entries;
  if (SortedEntries(from, entries) != 0) {
    return Fail(kOvpackFailed, "cannot read directory %s (%s)", from.c_str(), strerror(errno));
  }
  for (const std::string& e : entries) {
    if (Interruption::Pending() != 0) return kOvpackFailed;
    const std::string src = from + "/" + e;
    const std::string dst = to + "/" + e;
    const std::string name = rel.empty() ? e : rel + "/" + e;
    if (!ZipKeepsName(e)) {
      return Fail(kOvpackFailed,
                  "cannot pack %s in a zip archive: zip and unzip do not keep control "
                  "characters or the byte 0xff in a name",
                  Escaped(src).c_str());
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
      int rc = CopyTree(src, dst, name, names, pProgress);
      if (rc != kOvpackOk) return rc;
      chmod(dst.c_str(), st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      if (CopyFile(src, dst, st.st_mode & 07777, pProgress) != 0) {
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

// The tar stream of the tree, for PackTar and PackChunked: its command line
// with the names of the top entries read from listPath ("-" for its
// standard input), NUL-terminated.
std::vector<std::string> TarCommand(const std::string& dir, const std::string& listPath,
                                    const std::string& extraFile) {
  std::vector<std::string> tar = {"tar",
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
                                  "--files-from=" + listPath};
  if (!extraFile.empty()) {
    // After the tree's members, from the directory that holds it; tar takes
    // its mode as it is (the kit's images are 0755).
    const size_t nSlash = extraFile.rfind('/');
    tar.push_back("--directory=" + extraFile.substr(0, nSlash));
    tar.push_back(extraFile.substr(nSlash + 1));
  }
  return tar;
}

// bz2 and zst: tar's output compressed by ovpack itself, in independent
// streams or frames that the kit's images decode on several threads.
int PackChunked(const std::string& dir, ChunkCompressor::Format format,
                const std::string& archivePath, const std::string& scratchDir, int nJobs,
                Progress* pProgress, const std::string& extraFile) {
  std::vector<std::string> top;
  if (SortedEntries(dir, top) != 0) {
    return Fail(kOvpackFailed, "cannot read directory %s (%s)", dir.c_str(), strerror(errno));
  }
  std::string list;
  for (const std::string& n : top) list += n + '\0';
  // tar reads the names from a file: ovpack reads tar's output meanwhile.
  const std::string listPath = scratchDir + "/names";
  int fd = open(listPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || Descriptor::WriteAll(fd, list.data(), list.size()) != 0 || close(fd) != 0) {
    return Fail(kOvpackFailed, "cannot write %s (%s)", listPath.c_str(), strerror(errno));
  }
  int out = open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    return Fail(kOvpackFailed, "cannot create %s (%s)", archivePath.c_str(), strerror(errno));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(out);
    return Fail(kOvpackFailed, "cannot make a pipe (%s)", strerror(errno));
  }
  Pipeline pipeline;
  int rc = pipeline.Start({{TarCommand(dir, listPath, extraFile), "", {}, 0}}, fds[1]);
  close(fds[1]);
  if (rc == 0) {
    rc = ChunkCompressor::Compress(fds[0], out, format, nJobs, [pProgress](size_t n) {
      if (pProgress != nullptr) pProgress->Advance(n);
    });
  }
  close(fds[0]);
  if (close(out) != 0 && rc == 0) {
    rc = Fail(kOvpackFailed, "cannot write %s (%s)", archivePath.c_str(), strerror(errno));
  }
  if (rc != 0 || pipeline.Run() != 0) return kOvpackFailed;
  size_t failed = 0;
  std::string why;
  if (pipeline.Finish(failed, why) != 0) {
    return Fail(kOvpackFailed, "tar could not pack %s (%s)", dir.c_str(), why.c_str());
  }
  return kOvpackOk;
}

int PackTar(const std::string& dir, const PackageTag& tag, const std::string& archivePath,
            int nJobs, Progress* pProgress, const std::string& extraFile) {
  std::vector<std::string> top;
  if (SortedEntries(dir, top) != 0) {
    return Fail(kOvpackFailed, "cannot read directory %s (%s)", dir.c_str(), strerror(errno));
  }
  // lbzip2, pigz and zstd cut the stream into pieces of a fixed size and
  // compress them on nJobs threads: the bytes do not depend on the number of
  // threads.
  std::vector<std::string> compressor = {tag.pPackTool[0]};
  if (tag.szJobsOption != nullptr) compressor.push_back(tag.szJobsOption + std::to_string(nJobs));
  for (const char* const* p = tag.pPackTool + 1; *p != nullptr; ++p) compressor.push_back(*p);
  const std::vector<std::string> tar = TarCommand(dir, "-", extraFile);

  int out = open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    return Fail(kOvpackFailed, "cannot create %s (%s)", archivePath.c_str(), strerror(errno));
  }
  std::string list;
  for (const std::string& n : top) list += n + '\0';
  // tar's output passes through ovpack on its way to the compressor, so that
  // the progress can count the bytes packed.
  Pipeline pipeline;
  pipeline.FeedText(list);
  pipeline.RelayAfter(0, Pipeline::Filter(), [pProgress](size_t n) {
    if (pProgress != nullptr) pProgress->Advance(n);
  });
  int rc = pipeline.Start({{tar, "", {}, 0}, {compressor, "", {}, 0}}, out);
  close(out);
  if (rc != 0 || pipeline.Run() != 0) return kOvpackFailed;
  size_t failed = 0;
  std::string why;
  if (pipeline.Finish(failed, why) != 0) {
    if (failed == 0)
      return Fail(kOvpackFailed, "tar could not pack %s (%s)", dir.c_str(), why.c_str());
    return Fail(kOvpackFailed, "%s failed (%s)", compressor[0].c_str(), why.c_str());
  }
  return kOvpackOk;
}

int PackZip(const std::string& dir, const std::string& archivePath, const std::string& scratchDir,
            Progress* pProgress, const std::string& extraFile) {
  const std::string tree = scratchDir + "/tree";
  if (mkdir(tree.c_str(), 0700) != 0) {
    return Fail(kOvpackFailed, "cannot create %s (%s)", tree.c_str(), strerror(errno));
  }
  std::vector<std::string> names;
  int rc = CopyTree(dir, tree, "", names, pProgress);
  if (rc != kOvpackOk) return rc;
  if (!extraFile.empty()) {
    const std::string name = extraFile.substr(extraFile.rfind('/') + 1);
    if (CopyFile(extraFile, tree + "/" + name, 0755, pProgress) != 0) {
      return Fail(kOvpackFailed, "cannot copy %s (%s)", extraFile.c_str(), strerror(errno));
    }
    names.push_back(name);
  }

  // Children first, so that setting a time changes no parent's afterwards.
  const long long t = PayloadArchiver::EntryTime();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    utimensat(AT_FDCWD, (tree + "/" + *it).c_str(), times, AT_SYMLINK_NOFOLLOW);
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
  std::string text;
  for (const std::string& n : names) text += n + '\n';
  Pipeline pipeline;
  pipeline.FeedText(text);
  rc = pipeline.Start({{{"zip", "-X", "-y", "-q", "-@", target}, tree, {"TZ=UTC"}, 0}}, -1);
  if (rc != 0 || pipeline.Run() != 0) return kOvpackFailed;
  size_t failed = 0;
  std::string why;
  if (pipeline.Finish(failed, why) != 0) {
    return Fail(kOvpackFailed, "zip could not pack %s (%s)", dir.c_str(), why.c_str());
  }
  return kOvpackOk;
}

int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  return (flag == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : 1;
}

}  // namespace

int PayloadArchiver::HasSecondStage(const std::string& dir) {
  for (const SecondStageForm* p = PackageFormat::SecondStageForms(); p->szPath != nullptr; ++p) {
    struct stat st;
    if (stat((dir + "/" + p->szPath).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return 1;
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

int PayloadArchiver::Pack(const std::string& dir, const PackageTag& tag,
                          const std::string& archivePath, const std::string& scratchDir, int nJobs,
                          Progress* pProgress) {
  return Pack(dir, tag, archivePath, scratchDir, nJobs, pProgress, "");
}

int PayloadArchiver::Pack(const std::string& dir, const PackageTag& tag,
                          const std::string& archivePath, const std::string& scratchDir, int nJobs,
                          Progress* pProgress, const std::string& extraFile) {
  std::string extra = extraFile;
  struct stat st;
  if (!extra.empty() && extra.find('/') != std::string::npos &&
      lstat((dir + extra.substr(extra.rfind('/'))).c_str(), &st) == 0)
    extra.clear();
  if (tag.pPackTool == nullptr) return PackZip(dir, archivePath, scratchDir, pProgress, extra);
  if (strcmp(tag.szTag, "bz2") == 0) {
    return PackChunked(dir, ChunkCompressor::kBzip2, archivePath, scratchDir, nJobs, pProgress,
                       extra);
  }
  if (strcmp(tag.szTag, "zst") == 0) {
    return PackChunked(dir, ChunkCompressor::kZstd, archivePath, scratchDir, nJobs, pProgress,
                       extra);
  }
  return PackTar(dir, tag, archivePath, nJobs, pProgress, extra);
}

long long PayloadArchiver::PackedSize(const std::string& dir, const PackageTag& tag) {
  // What tar writes: a header block per member, one more for a name or link
  // target longer than 100 bytes and its blocks, the data rounded up to
  // blocks, two zero blocks, and padding to a 10 KiB record. zip: the data.
  const bool bTar = tag.pPackTool != nullptr;
  long long total = 0;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    std::vector<std::string> entries;
    if (SortedEntries(rel.empty() ? dir : dir + "/" + rel, entries) != 0) continue;
    for (const std::string& e : entries) {
      const std::string name = rel.empty() ? e : rel + "/" + e;
      struct stat st;
      if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) pending.push_back(name);
      if (!bTar) {
        if (S_ISREG(st.st_mode)) total += static_cast<long long>(st.st_size);
        continue;
      }
      total += 512;
      const size_t nName = name.size() + (S_ISDIR(st.st_mode) ? 1 : 0);
      if (nName >= 100) total += 512 + static_cast<long long>((nName + 1 + 511) / 512 * 512);
      if (S_ISLNK(st.st_mode) && st.st_size >= 100)
        total += 512 + (st.st_size + 1 + 511) / 512 * 512;
      if (S_ISREG(st.st_mode)) total += (static_cast<long long>(st.st_size) + 511) / 512 * 512;
    }
  }
  if (bTar) total = (total + 1024 + 10239) / 10240 * 10240;
  return total;
}

int PayloadArchiver::RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}
