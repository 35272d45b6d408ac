#include "tools/ovpack/SecondStageCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "sys/ScopedFd.h"
#include "package/PackageFormat.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"
#include "tools/ovpack/Pipeline.h"
#include "tools/ovpack/TempPath.h"
#include "tools/ovpack/ZipDirectory.h"

namespace {

// Enough of a file to tell an ELF executable's machine.
const size_t kHeadSize = 64;

// The form the launcher runs as a program ("Bin/setup").
const char* ProgramForm() {
  for (const SecondStageForm* p = PackageFormat::SecondStageForms(); p->szPath != nullptr; ++p) {
    if (p->szInterpreter == nullptr) return p->szPath;
  }
  return "";
}

// A member name as it lies below the directory it is unpacked in.
std::string Relative(std::string name) {
  for (;;) {
    if (name.compare(0, 2, "./") == 0) {
      name.erase(0, 2);
    } else if (!name.empty() && name[0] == '/') {
      name.erase(0, 1);
    } else {
      return name;
    }
  }
}

// Fails when the first n bytes of the program what are those of an ELF
// executable for another machine than the launcher's.
int CheckMachine(const std::string& what, const char* head, size_t n, const ElfIdent& launcher) {
  const ElfIdent elf = ElfIdent::FromBytes(head, n);
  if (!elf.bElf || elf.SameMachine(launcher)) return kOvpackOk;
  return Fail(kOvpackFailed,
              "the second-stage installer %s (%s) cannot run on the launcher's machine (%s)",
              what.c_str(), elf.Describe().c_str(), launcher.Describe().c_str());
}

// The names in the archive: the lines of the tar listing at listingFd, or
// the members of the zip archive at fd. Returns 0, or -1 (errno set).
int ReadNames(int fd, long long nSize, const PackageTag& tag, int listingFd,
              std::set<std::string>& names) {
  if (!tag.bPipe) {
    std::vector<ZipDirectory::Member> members;
    if (ZipDirectory::Read(fd, nSize, members) != 0) return -1;
    for (const ZipDirectory::Member& m : members) names.insert(m.name);
    return 0;
  }
  std::string text;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = pread(listingFd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    names.insert(text.substr(at, end - at));
    at = end + 1;
  }
  return 0;
}

// Writes the first bytes of the member name of the archive into head, with
// the tag's tools. Returns their count (0 for an empty member), or -1 with
// the message printed.
ssize_t ReadHead(const std::string& path, int fd, long long nSize, const PackageTag& tag,
                 const std::string& name, char* head) {
  TempPath copy;
  const int out = copy.MakeFile(TempPath::TmpDir(), "ovpack-setup-");
  if (out < 0) return -1;
  Pipeline pipeline;
  std::vector<Pipeline::Command> commands;
  if (tag.bPipe) {
    Pipeline::Command decompressor;
    for (const char* const* p = tag.pReadTool; *p != nullptr; ++p) decompressor.argv.push_back(*p);
    decompressor.nWarningStatus = tag.nWarningStatus;
    // tar reads the archive to its end: stopping at the member would end
    // the decompressor by a broken pipe on any archive larger than a pipe.
    commands = {decompressor, {{"tar", "-xOf", "-", name}, "", {}, 0}};
    if (lseek(fd, 0, SEEK_SET) < 0) {
      return Fail(-1, "cannot read the payload archive %s (%s)", path.c_str(), strerror(errno));
    }
    pipeline.FeedFile(fd, nSize);
  } else {
    commands = {{{"unzip", "-p", path, name}, "", {}, tag.nWarningStatus}};
    pipeline.ReadFrom(-1);
  }
  size_t failed = 0;
  std::string why;
  if (pipeline.Start(commands, out) != 0 || pipeline.Run() != 0) return -1;
  if (pipeline.Finish(failed, why) != 0) {
    return Fail(-1, "%s could not read %s from the payload archive %s (%s)",
                pipeline.Name(failed).c_str(), name.c_str(), path.c_str(), why.c_str());
  }
  const ssize_t n = pread(out, head, kHeadSize, 0);
  if (n < 0) return Fail(-1, "cannot read %s (%s)", copy.path().c_str(), strerror(errno));
  return n;
}

}  // namespace

int SecondStageCheck::Tree(const std::string& dir, const ElfIdent& launcher) {
  if (!PayloadArchiver::HasSecondStage(dir)) {
    return Fail(kOvpackFailed, "the payload tree %s holds no second-stage installer: %s is missing",
                dir.c_str(), PackageFormat::SecondStageNames());
  }
  const std::string program = dir + "/" + ProgramForm();
  ScopedFd fd(open(program.c_str(), O_RDONLY | O_CLOEXEC));
  char head[kHeadSize];
  // None there (a script form), or a directory: nothing the launcher runs.
  const ssize_t n = fd.valid() ? pread(fd.get(), head, sizeof head, 0) : -1;
  if (n <= 0) return kOvpackOk;
  return CheckMachine(program, head, static_cast<size_t>(n), launcher);
}

int SecondStageCheck::Archive(const std::string& path, int fd, long long nSize,
                              const PackageTag& tag, int listingFd, const ElfIdent& launcher) {
  std::set<std::string> names;
  if (ReadNames(fd, nSize, tag, listingFd, names) != 0) {
    return Fail(kOvpackFailed, "cannot read the names in the payload archive %s (%s)", path.c_str(),
                strerror(errno));
  }
  std::set<std::string> forms;
  std::string program;  // the member name of the program form, if there
  for (const std::string& name : names) {
    const std::string relative = Relative(name);
    for (const SecondStageForm* p = PackageFormat::SecondStageForms(); p->szPath != nullptr; ++p) {
      if (relative != p->szPath) continue;
      forms.insert(p->szPath);
      if (p->szInterpreter == nullptr && program.empty()) program = name;
    }
  }
  if (forms.empty()) {
    return Fail(kOvpackFailed,
                "the payload archive %s holds no second-stage installer: %s is missing",
                path.c_str(), PackageFormat::SecondStageNames());
  }
  if (program.empty()) return kOvpackOk;
  char head[kHeadSize];
  const ssize_t n = ReadHead(path, fd, nSize, tag, program, head);
  if (n < 0) return kOvpackFailed;
  return CheckMachine(std::string(ProgramForm()) + " in the payload archive " + path, head,
                      static_cast<size_t>(n), launcher);
}
