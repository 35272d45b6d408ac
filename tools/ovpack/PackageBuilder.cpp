/*
 * Makes an installer package in a chain of steps that Build runs in a fixed order; each reads what
 * earlier ones left in a shared Parts object, and the first failure ends the chain. The launcher
 * template is loaded and its one empty record located, a decompressor image is matched to the
 * launcher's machine, and the payload archive is packed from a tree or taken ready-made and
 * tested. WritePackage then puts all the pieces into a temporary file and renames it to the
 * output, so a partly written package does not appear under the final name.
 */
#include "tools/ovpack/PackageBuilder.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sys/Descriptor.h"
#include "sys/ScopedFd.h"
#include "sys/Subprocess.h"
#include "package/PackageFormat.h"
#include "package/sha256.h"
#include "tools/ovpack/ElfIdent.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"
#include "tools/ovpack/Pipeline.h"
#include "tools/ovpack/Progress.h"
#include "tools/ovpack/SecondStageCheck.h"

#ifndef OVPACK_NATIVE_ARCH
#define OVPACK_NATIVE_ARCH "x86_64"
#endif

namespace {

// Large enough that the copy loops make few system calls.
const size_t kBlock = 1 << 20;

// Reads a whole regular file of at most nLimit bytes. Returns kOvpackOk, or
// kOvpackFailed with a message naming szWhat.
int ReadSmallFile(const std::string& path, const char* szWhat, long long nLimit,
                  std::string& data) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return Fail(kOvpackFailed, "cannot read the %s %s (%s)", szWhat, path.c_str(), strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(kOvpackFailed, "cannot read the %s %s: not a regular file", szWhat, path.c_str());
  }
  // Tested before the buffer is sized, so an oversized file is refused without allocating memory
  // for it.
  if (static_cast<long long>(st.st_size) > nLimit) {
    return Fail(kOvpackFailed,
                "the %s %s is too large: %lld bytes do not fit the package's signed 32-bit "
                "sizes",
                szWhat, path.c_str(), static_cast<long long>(st.st_size));
  }
  data.resize(static_cast<size_t>(st.st_size));
  if (Descriptor::ReadAll(fd.get(), &data[0], data.size()) != 0) {
    return Fail(kOvpackFailed, "cannot read the %s %s (%s)", szWhat, path.c_str(), strerror(errno));
  }
  return kOvpackOk;
}

// Works on the text alone: "pkg" gives ".", "/pkg" gives "/" and "out/pkg" gives "out". The two
// special cases keep the result from being empty, which would not name a directory.
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* PackageBuilder::NativeArch() { return OVPACK_NATIVE_ARCH; }

// Counts the CPUs this process may be scheduled on, so a run confined to two cores of a larger
// machine gets 2. The online count is the fallback when the affinity call fails, for instance
// because the kernel's mask is larger than cpu_set_t.
int PackageBuilder::Cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

namespace {

// "<directory of ovpack>/../lib/orvex": the kit's launcher templates and
// decompressor images, in the build tree as in the installed tree.
std::string KitLibDir() {
  char self[PATH_MAX];
  // readlink adds no terminating NUL, so one byte is kept back for it. If the link cannot be read,
  // dir stays "." and the kit is looked for relative to the current directory.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = ".";
  if (n > 0) {
    self[n] = '\0';
    dir = DirName(self);
  }
  return dir + "/../lib/orvex";
}

}  // namespace

std::string PackageBuilder::DefaultLauncher(const std::string& arch) {
  return KitLibDir() + "/ovlauncher-" + arch;
}

std::string PackageBuilder::DefaultDecompressor(const std::string& arch, const char* szImage) {
  return KitLibDir() + "/decompressors/" + arch + "/" + szImage;
}

std::string PackageBuilder::DefaultUninstaller(const std::string& arch) {
  return KitLibDir() + "/uninstall/" + arch + "/uninstall";
}

// The order carries dependencies: PickDecompressor compares against the launcherElf that
// LoadTemplate sets, PrepareArchive adds in the decompressor's size and checks the payload against
// that same launcher, and WritePackage needs the head that FillRecord makes.
int PackageBuilder::Build(const Options& opts) {
  Parts parts;
  int rc = OpenSigningKey(opts, parts);
  if (rc == kOvpackOk) rc = LoadTexts(opts, parts);
  if (rc == kOvpackOk) rc = LoadTemplate(opts, parts);
  if (rc == kOvpackOk) rc = PickDecompressor(opts, parts);
  if (rc == kOvpackOk) rc = PrepareArchive(opts, parts);
  if (rc == kOvpackOk) rc = FillRecord(opts, parts);
  if (rc == kOvpackOk) rc = WritePackage(opts, parts);
  return rc;
}

int PackageBuilder::LoadTemplate(const Options& opts, Parts& parts) {
  const std::string launcherPath =
      !opts.launcher.empty() ? opts.launcher
                             : DefaultLauncher(opts.arch.empty() ? NativeArch() : opts.arch);
  std::string& launcher = parts.launcher;
  int rc = ReadSmallFile(launcherPath, "launcher template", INT32_MAX, launcher);
  if (rc != kOvpackOk) return rc;
  parts.launcherElf = ElfIdent::FromBytes(launcher.data(), launcher.size());
  const long long nAt = PackageFormat::FindRecord(launcher.data(), launcher.size());
  // Without a record nAt is negative and this cast yields a huge offset, but the condition below
  // tests nAt before it uses at.
  const size_t at = static_cast<size_t>(nAt);
  if (!parts.launcherElf.bElf || nAt < 0 || at + kLauncherRecordMagicSize > launcher.size()) {
    return Fail(kOvpackFailed, "%s is not an Orvex launcher template", launcherPath.c_str());
  }
  // Searches again from one byte past the first hit, since with two records it would be open which
  // one to fill. With the record at 100 in a 1000-byte template, the 899 bytes from offset 101 are
  // searched. The size test above keeps the subtraction from wrapping.
  if (PackageFormat::FindRecord(launcher.data() + at + 1, launcher.size() - at - 1) >= 0) {
    return Fail(kOvpackFailed, "%s holds more than one launcher record", launcherPath.c_str());
  }
  PackageLayout layout;
  const int nState = PackageFormat::ParseRecord(&launcher[at], launcher.size() - at, layout);
  if (nState == PackageFormat::kFilledRecord) {
    return Fail(kOvpackFailed, "%s is already an installer package, not an empty launcher template",
                launcherPath.c_str());
  }
  if (nState != PackageFormat::kEmptyRecord) {
    return Fail(kOvpackFailed, "%s is not an Orvex launcher template", launcherPath.c_str());
  }
  // An older template's record has no room for the piece table's digest.
  if (layout.nVersion != kLauncherRecordVersion) {
    return Fail(kOvpackFailed,
                "%s is a launcher template of an older version, which this ovpack cannot fill",
                launcherPath.c_str());
  }
  parts.nRecordAt = at;
  return kOvpackOk;
}

int PackageBuilder::PickDecompressor(const Options& opts, Parts& parts) {
  std::string path = opts.decompressor;
  const ElfIdent& launcher = parts.launcherElf;
  // An explicit --decompressor wins over the tag's default image. A tag without a default leaves
  // path empty, and the package then carries no decompressor of its own.
  if (path.empty() && opts.pTag->szDefaultImage != nullptr) {
    // The package unpacks on the launcher's machine: the image is of it.
    if (launcher.ArchName() == nullptr) {
      return Fail(kOvpackFailed,
                  "the kit has no decompressor images for the launcher's machine (%s); give "
                  "--decompressor",
                  launcher.Describe().c_str());
    }
    path = DefaultDecompressor(launcher.ArchName(), opts.pTag->szDefaultImage);
  }
  if (path.empty()) return kOvpackOk;
  int rc = ReadSmallFile(path, "decompressor", INT32_MAX, parts.decompressor);
  if (rc != kOvpackOk) return rc;
  const ElfIdent elf = ElfIdent::FromBytes(parts.decompressor.data(), parts.decompressor.size());
  // When the machines differ, a file that is not ELF is let in with a warning, a foreign
  // executable only with --foreign-decompressor, and otherwise the build is refused. The kit's own
  // image goes through the same test.
  if (elf.SameMachine(launcher)) return kOvpackOk;
  if (!elf.bElf) {
    // A script runs wherever its interpreter does.
    Warn(
        "the decompressor %s is not an ELF executable; the package runs it on the launcher's "
        "machine (%s)",
        path.c_str(), launcher.Describe().c_str());
  } else if (opts.bForeignDecompressor) {
    Warn(
        "the decompressor %s (%s) does not run on the launcher's machine (%s); embedded as "
        "--foreign-decompressor asks",
        path.c_str(), elf.Describe().c_str(), launcher.Describe().c_str());
  } else {
    return Fail(kOvpackFailed,
                "the decompressor %s (%s) does not run on the launcher's machine (%s): the "
                "package could not unpack there; give --foreign-decompressor to embed it all "
                "the same",
                path.c_str(), elf.Describe().c_str(), launcher.Describe().c_str());
  }
  return kOvpackOk;
}

namespace {

// Tests a ready archive with its tag's own tools: for the tar types the
// decompressor into a tar listing (written to fdOut), so that the bytes are
// known to unpack into a tree; for zip, unzip's test. Returns kOvpackOk, or
// kOvpackFailed with the message printed.
int CheckArchive(const std::string& path, int fd, long long nSize, const PackageTag& tag, int fdOut,
                 bool bQuiet) {
  std::vector<Pipeline::Command> commands;
  // Tar types run as two processes, the tag's read tool piped into tar -tf, so that both the
  // compression and the tar structure are tested. unzip opens the file by its path instead, so
  // nothing is fed to it and the progress line does not advance.
  if (tag.bPipe) {
    Pipeline::Command decompressor;
    for (const char* const* p = tag.pReadTool; *p != nullptr; ++p) decompressor.argv.push_back(*p);
    // A warning the launcher lets pass (gzip's trailing garbage) passes here.
    decompressor.nWarningStatus = tag.nWarningStatus;
    commands = {decompressor, {{"tar", "-tf", "-"}, "", {}, 0}};
  } else {
    commands = {{{"unzip", "-tq", path}, "", {}, tag.nWarningStatus}};
  }
  Progress progress("checking", nSize, bQuiet);
  Pipeline pipeline;
  if (!tag.bPipe) {
    pipeline.ReadFrom(-1);
  } else {
    pipeline.FeedFile(fd, nSize, [&progress](size_t n) { progress.Advance(n); });
  }
  if (pipeline.Start(commands, fdOut) != 0) return kOvpackFailed;
  if (pipeline.Run() != 0) {
    if (!pipeline.SourceFailed()) return kOvpackFailed;  // interrupted
    return Fail(kOvpackFailed, "cannot read the payload archive %s (%s)", path.c_str(),
                strerror(errno));
  }
  size_t failed = 0;
  std::string why;
  // Finish tells which command failed, so the message can name the decompressor or tar rather than
  // the whole chain.
  if (pipeline.Finish(failed, why) != 0) {
    return Fail(kOvpackFailed,
                "the payload archive %s is damaged or not a %s archive: %s does not accept it (%s)",
                path.c_str(), tag.szTag, pipeline.Name(failed).c_str(), why.c_str());
  }
  progress.Done("checked");
  return kOvpackOk;
}

// A package of an archive that its tag's tool refuses, or from which the
// launcher could start no second stage, could never run.
int CheckReadyArchive(const std::string& path, int fd, long long nSize, const PackageTag& tag,
                      const ElfIdent& launcher, bool bQuiet) {
  // One temporary file serves both checks: CheckArchive has the listing written to it, and the
  // second-stage check gets the same descriptor. That check runs only after the first has passed,
  // as a listing cut short by a damaged archive would prove nothing.
  TempPath listing;
  const int listingFd = listing.MakeFile(TempPath::TmpDir(), "ovpack-list-");
  if (listingFd < 0) return kOvpackFailed;
  int rc = CheckArchive(path, fd, nSize, tag, listingFd, bQuiet);
  if (rc == kOvpackOk) rc = SecondStageCheck::Archive(path, fd, nSize, tag, listingFd, launcher);
  return rc;
}

}  // namespace

int PackageBuilder::PackTree(const Options& opts, Parts& parts) {
  struct stat st;
  if (stat(opts.payloadDir.c_str(), &st) != 0) {
    return Fail(kOvpackFailed, "cannot read the payload tree %s (%s)", opts.payloadDir.c_str(),
                strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(kOvpackFailed, "cannot read the payload tree %s: not a directory",
                opts.payloadDir.c_str());
  }
  int rc = SecondStageCheck::Tree(opts.payloadDir, parts.launcherElf);
  if (rc != kOvpackOk) return rc;
  const std::string outDir = DirName(opts.output);
  // An early test, so that an unwritable output directory is reported before the packing rather
  // than after it. WritePackage still handles a failure to create the file.
  if (access(outDir.c_str(), W_OK) != 0) {
    return Fail(kOvpackFailed, "cannot write in %s (%s)", outDir.c_str(), strerror(errno));
  }
  // The scratch directory lies outside the tree even when the output is
  // written into the tree itself, so that nothing of it gets packed.
  if (parts.scratch.MakeDir(TempPath::TmpDir(), "ovpack-") != 0) return kOvpackFailed;
  parts.archivePath = parts.scratch.path() + "/payload." + opts.pTag->szTag;
  Progress progress("packing", 0, opts.bQuiet);
  // The size is worked out only when the progress line is shown, as the total serves nothing else
  // here.
  if (progress.Shown()) {
    progress.SetTotal(PayloadArchiver::PackedSize(opts.payloadDir, *opts.pTag));
  }
  const int nJobs = opts.nJobs > 0 ? opts.nJobs : Cores();
  rc = PayloadArchiver::Pack(opts.payloadDir, *opts.pTag, parts.archivePath, parts.scratch.path(),
                             nJobs, &progress, PickUninstaller(opts, parts));
  if (rc != kOvpackOk) return rc;
  progress.Done("packed");
  return kOvpackOk;
}

int PackageBuilder::PrepareArchive(const Options& opts, Parts& parts) {
  struct stat st;
  // rename cannot replace a directory with a file, and without this test that would show only
  // after all the work. A failing stat is no error here, since the output need not exist yet.
  if (stat(opts.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(kOvpackFailed, "cannot write %s: it is a directory", opts.output.c_str());
  }
  parts.archivePath = opts.archiveFile;
  if (!opts.payloadDir.empty()) {
    const int rc = PackTree(opts, parts);
    if (rc != kOvpackOk) return rc;
  }

  parts.archive.Reset(open(parts.archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = parts.archive.get();
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(kOvpackFailed, "cannot read the payload archive %s (%s)", parts.archivePath.c_str(),
                fd >= 0 && !S_ISREG(st.st_mode) ? "not a regular file" : strerror(errno));
  }
  parts.nArchive = static_cast<long long>(st.st_size);
  const long long nDecompressor = static_cast<long long>(parts.decompressor.size());
  int rc = kOvpackOk;
  // The sum is limited, not just each part: 2147483000 bytes of archive and 1000 of decompressor
  // make 2147484000, over the limit of 2147483647, and are refused.
  if (parts.nArchive > INT32_MAX || parts.nArchive + nDecompressor > INT32_MAX) {
    rc = Fail(kOvpackFailed,
              "the payload archive (%lld bytes) and the decompressor (%lld bytes) do not fit "
              "the package's signed 32-bit sizes (at most %d bytes together)",
              parts.nArchive, nDecompressor, INT32_MAX);
  } else if (opts.payloadDir.empty() && parts.nArchive == 0) {
    rc = Fail(kOvpackFailed, "the payload archive %s is empty", parts.archivePath.c_str());
  } else if (opts.payloadDir.empty()) {
    rc = CheckReadyArchive(parts.archivePath, fd, parts.nArchive, *opts.pTag, parts.launcherElf,
                           opts.bQuiet);
  }
  return rc;
}

int PackageBuilder::WritePackage(const Options& opts, Parts& parts) {
  const std::string outDir = DirName(opts.output);
  const int archiveFd = parts.archive.get();
  // The steps before may have read through this descriptor and moved its offset, and the copy
  // below starts from wherever it stands.
  if (lseek(archiveFd, 0, SEEK_SET) < 0) {
    return Fail(kOvpackFailed, "cannot read the payload archive %s (%s)", parts.archivePath.c_str(),
                strerror(errno));
  }
  TempPath package;
  // The file sits in the output's own directory because rename works only within one file system.
  // For "out/pkg" it is made in "out" with the prefix ".pkg.ovpack-".
  const int out = package.MakeFile(outDir, "." + BaseName(opts.output) + ".ovpack-");
  if (out < 0) return kOvpackFailed;
  bool bOk = Descriptor::WriteAll(out, parts.head.data(), parts.head.size()) == 0 &&
             Descriptor::WriteAll(out, parts.decompressor.data(), parts.decompressor.size()) == 0;
  std::vector<char> buf(kBlock);
  long long left = parts.nArchive;
  // Copies no more than the nArchive bytes measured earlier, even if the file has grown; 2.5 MiB
  // go as blocks of 1, 1 and 0.5 MiB. An interruption ends the loop with bOk still true, so the
  // steps below test for it separately.
  while (bOk && left > 0 && Interruption::Pending() == 0) {
    const size_t n = static_cast<size_t>(std::min<long long>(left, kBlock));
    bOk = Descriptor::ReadAll(archiveFd, buf.data(), n) == 0 &&
          Descriptor::WriteAll(out, buf.data(), n) == 0;
    left -= static_cast<long long>(n);
  }
  // Saved before Close or a later call can overwrite errno. Later failures set e again only if
  // nothing failed before them, so the message gives the first cause.
  int e = errno;
  parts.archive.Close();
  std::string minisig;
  if (bOk && Interruption::Pending() == 0) {
    // Runs while the file still has its temporary name, so a package that could not be signed does
    // not become the output.
    const int rc = SignWritten(opts, parts, out, minisig);
    if (rc != kOvpackOk) return rc;
  }
  // Like any program's output: what the umask lets through.
  const mode_t mask = umask(0);
  // The umask can be read only by setting it, so this second call puts the old one back. With 022
  // the file's mode becomes 0777 & ~022 = 0755.
  umask(mask);
  if (bOk && fchmod(out, 0777 & ~mask) != 0) {
    bOk = false;
    e = errno;
  }
  // Some file systems report a write error only at close, so the result counts. Close also runs
  // after a failure, but then does not replace the first cause.
  if (package.Close() != 0 && bOk) {
    bOk = false;
    e = errno;
  }
  // The last test before the output is touched: an interruption up to here leaves a previous
  // output file as it was.
  if (Interruption::Pending() != 0) return kOvpackFailed;
  if (!bOk) return Fail(kOvpackFailed, "cannot write %s (%s)", opts.output.c_str(), strerror(e));
  if (rename(package.path().c_str(), opts.output.c_str()) != 0) {
    return Fail(kOvpackFailed, "cannot write %s (%s)", opts.output.c_str(), strerror(errno));
  }
  package.Keep();
  // The package already has its final name here, so a failure in this step has to take the output
  // away again.
  return FinishSigned(opts, parts, minisig);
}
