#include "tools/ovpack/PackageBuilder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Descriptor.h"
#include "launcher/PackageFormat.h"
#include "launcher/sha256.h"
#include "tools/ovpack/ElfIdent.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"
#include "tools/ovpack/Subprocess.h"

#ifndef OVPACK_NATIVE_ARCH
#define OVPACK_NATIVE_ARCH "x86_64"
#endif

namespace {

const char kHelp[] =
    "Usage: ovpack build (--payload DIR | --archive FILE) --tag bz2|tgz|tz|zip\n"
    "                    [--decompressor PATH] [--arch i386|x86_64 | --launcher PATH]\n"
    "                    -o FILE\n"
    "\n"
    "Makes the installer package FILE: the launcher, the decompressor image and\n"
    "the payload archive end to end, executable.\n"
    "\n"
    "  --payload DIR        pack the tree DIR; it must hold the second-stage\n"
    "                       installer Bin/setup (or Bin/setup.sh, .pl or .py).\n"
    "                       The archive is reproducible: names sorted, owner and\n"
    "                       group 0, every time SOURCE_DATE_EPOCH or 2000-01-01.\n"
    "  --archive FILE       take a ready payload archive as it stands\n"
    "  --tag TAG            how the archive is packed: bz2 (tar and bzip2),\n"
    "                       tgz (tar and gzip), tz (tar and compress), zip\n"
    "  --decompressor PATH  the decompressor image to embed: for bz2 any\n"
    "                       bzip2-compatible program that takes -dc (default:\n"
    "                       bzip2 on PATH; lbzip2 decompresses on all cores),\n"
    "                       for zip an unzip program (default: unzip on PATH).\n"
    "                       tgz and tz packages carry none.\n"
    "  --arch ARCH          the launcher template for i386 or x86_64, from\n"
    "                       <ovpack's directory>/../lib/orvex (default: this\n"
    "                       machine's)\n"
    "  --launcher PATH      the launcher template at PATH instead\n"
    "  -o, --output FILE    the package to write\n"
    "  --help               print this help and exit\n";

// Large enough that the copy loops make few system calls.
const size_t kBlock = 1 << 20;

// The SHA-256 of the nSize bytes of fd from its start. Returns 0, or -1
// (errno set; EIO for an early end of file).
int DigestFile(int fd, long long nSize, uint8_t digest[kSha256Size]) {
  OV_sha256_state state;
  OV_sha256_init(&state);
  std::vector<char> buf(kBlock);
  long long off = 0;
  while (off < nSize) {
    const size_t nWant =
        nSize - off < static_cast<long long>(kBlock) ? static_cast<size_t>(nSize - off) : kBlock;
    ssize_t n = pread(fd, buf.data(), nWant, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    OV_sha256_append(&state, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  OV_sha256_finish(&state, digest);
  return 0;
}

// Reads a whole regular file of at most nLimit bytes. Returns kOvpackOk, or
// kOvpackFailed with a message naming szWhat.
int ReadSmallFile(const std::string& path, const char* szWhat, long long nLimit,
                  std::string& data) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    int e = errno;
    if (fd >= 0) close(fd);
    return Fail(kOvpackFailed, "cannot read the %s %s (%s)", szWhat, path.c_str(), strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(kOvpackFailed, "cannot read the %s %s: not a regular file", szWhat, path.c_str());
  }
  if (static_cast<long long>(st.st_size) > nLimit) {
    close(fd);
    return Fail(kOvpackFailed,
                "the %s %s is too large: %lld bytes do not fit the package's signed 32-bit "
                "sizes",
                szWhat, path.c_str(), static_cast<long long>(st.st_size));
  }
  data.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = read(fd, &data[done], data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n == 0 ? EIO : errno;
      close(fd);
      return Fail(kOvpackFailed, "cannot read the %s %s (%s)", szWhat, path.c_str(), strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return kOvpackOk;
}

// Removes the temporary files and directories of one build unless kept.
struct Scratch {
  std::string packageTmp;
  std::string dir;
  ~Scratch() {
    if (!packageTmp.empty()) unlink(packageTmp.c_str());
    if (!dir.empty()) PayloadArchiver::RemoveTree(dir);
  }
};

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

// Takes "--name value" or "--name=value". Returns 1 when argv[i] is the
// option (value set, i advanced), 0 when not, -1 when its value is missing.
int TakeValue(int argc, char** argv, int& i, const char* szLong, const char* szShort,
              std::string& value) {
  const std::string arg = argv[i];
  const std::string name = szLong;
  if (arg == name || (szShort != nullptr && arg == szShort)) {
    if (i + 1 >= argc) return -1;
    value = argv[++i];
    return 1;
  }
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    value = arg.substr(name.size() + 1);
    return 1;
  }
  return 0;
}

}  // namespace

const char* PackageBuilder::NativeArch() { return OVPACK_NATIVE_ARCH; }

const char* PackageBuilder::HelpText() { return kHelp; }

std::string PackageBuilder::DefaultLauncher(const std::string& arch) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = ".";
  if (n > 0) {
    self[n] = '\0';
    dir = DirName(self);
  }
  return dir + "/../lib/orvex/ovlauncher-" + arch;
}

int PackageBuilder::ParseArgs(int argc, char** argv, Options& opts, bool& bHelp) {
  bHelp = false;
  struct {
    const char* szLong;
    const char* szShort;
    std::string* pValue;
  } const kOptions[] = {
      {"--payload", nullptr, &opts.payloadDir},
      {"--archive", nullptr, &opts.archiveFile},
      {"--tag", nullptr, &opts.tag},
      {"--decompressor", nullptr, &opts.decompressor},
      {"--arch", nullptr, &opts.arch},
      {"--launcher", nullptr, &opts.launcher},
      {"--output", "-o", &opts.output},
  };
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      bHelp = true;
      return kOvpackOk;
    }
    int taken = 0;
    for (const auto& o : kOptions) {
      taken = TakeValue(argc, argv, i, o.szLong, o.szShort, *o.pValue);
      if (taken != 0) {
        if (taken < 0) return Fail(kOvpackUsage, "build: %s needs a value", argv[i]);
        break;
      }
    }
    if (taken == 0) {
      return Fail(kOvpackUsage, "build: unknown argument %s (see ovpack build --help)", argv[i]);
    }
  }
  if (opts.payloadDir.empty() == opts.archiveFile.empty()) {
    return Fail(kOvpackUsage, "build: give exactly one of --payload DIR and --archive FILE");
  }
  if (opts.tag.empty()) return Fail(kOvpackUsage, "build: --tag bz2|tgz|tz|zip is required");
  const PackageTag* pTag = PackageFormat::FindTag(opts.tag.c_str());
  if (pTag == nullptr) {
    return Fail(kOvpackUsage, "build: unknown tag \"%s\" (known: %s)", opts.tag.c_str(),
                PackageFormat::TagNames());
  }
  if (opts.output.empty()) return Fail(kOvpackUsage, "build: -o FILE is required");
  if (!opts.arch.empty() && !opts.launcher.empty()) {
    return Fail(kOvpackUsage, "build: give --arch or --launcher, not both");
  }
  if (!opts.arch.empty() && opts.arch != "i386" && opts.arch != "x86_64") {
    return Fail(kOvpackUsage, "build: unknown architecture \"%s\" (known: i386, x86_64)",
                opts.arch.c_str());
  }
  if (pTag->szDefaultImage == nullptr && !opts.decompressor.empty()) {
    return Fail(kOvpackUsage,
                "build: a %s package carries no decompressor; the launcher unpacks it with "
                "the system's %s",
                opts.tag.c_str(), pTag->szStepName);
  }
  return kOvpackOk;
}

int PackageBuilder::Build(const Options& opts) {
  // The launcher template: one record, not yet filled.
  const std::string launcherPath =
      !opts.launcher.empty() ? opts.launcher
                             : DefaultLauncher(opts.arch.empty() ? NativeArch() : opts.arch);
  std::string launcher;
  int rc = ReadSmallFile(launcherPath, "launcher template", INT32_MAX, launcher);
  if (rc != kOvpackOk) return rc;
  const ElfIdent launcherElf = ElfIdent::FromBytes(launcher.data(), launcher.size());
  const long long nAt = PackageFormat::FindRecord(launcher.data(), launcher.size());
  const size_t at = static_cast<size_t>(nAt);
  if (!launcherElf.bElf || nAt < 0 || at + kLauncherRecordSize > launcher.size()) {
    return Fail(kOvpackFailed, "%s is not an Orvex launcher template", launcherPath.c_str());
  }
  if (PackageFormat::FindRecord(launcher.data() + at + 1, launcher.size() - at - 1) >= 0) {
    return Fail(kOvpackFailed, "%s holds more than one launcher record", launcherPath.c_str());
  }
  char* pRecord = &launcher[at];
  PackageLayout layout;
  if (PackageFormat::ParseRecord(pRecord, kLauncherRecordSize, layout) !=
      PackageFormat::kEmptyRecord) {
    return Fail(kOvpackFailed, "%s is already an installer package, not an empty launcher template",
                launcherPath.c_str());
  }
  const PackageTag* pTag = PackageFormat::FindTag(opts.tag.c_str());

  // The decompressor image.
  std::string decompressorPath = opts.decompressor;
  if (decompressorPath.empty() && pTag->szDefaultImage != nullptr) {
    const char* szTool = pTag->szDefaultImage;
    decompressorPath = Subprocess::FindOnPath(szTool);
    if (decompressorPath.empty()) {
      return Fail(kOvpackFailed, "no %s on PATH to embed as the decompressor; give --decompressor",
                  szTool);
    }
  }
  std::string decompressor;
  if (!decompressorPath.empty()) {
    rc = ReadSmallFile(decompressorPath, "decompressor", INT32_MAX, decompressor);
    if (rc != kOvpackOk) return rc;
    const ElfIdent elf = ElfIdent::FromBytes(decompressor.data(), decompressor.size());
    if (!elf.SameMachine(launcherElf)) {
      Warn("the decompressor %s (%s) does not run on the launcher's machine (%s)",
           decompressorPath.c_str(), elf.Describe().c_str(), launcherElf.Describe().c_str());
    }
  }

  // The payload archive, packed into a scratch directory.
  const std::string outDir = DirName(opts.output);
  struct stat st;
  if (stat(opts.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(kOvpackFailed, "cannot write %s: it is a directory", opts.output.c_str());
  }
  Scratch scratch;
  std::string archivePath = opts.archiveFile;
  if (!opts.payloadDir.empty()) {
    if (stat(opts.payloadDir.c_str(), &st) != 0) {
      return Fail(kOvpackFailed, "cannot read the payload tree %s (%s)", opts.payloadDir.c_str(),
                  strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(kOvpackFailed, "cannot read the payload tree %s: not a directory",
                  opts.payloadDir.c_str());
    }
    if (!PayloadArchiver::HasSecondStage(opts.payloadDir)) {
      return Fail(kOvpackFailed,
                  "the payload tree %s holds no second-stage installer: Bin/setup (or "
                  "Bin/setup.sh, Bin/setup.pl, Bin/setup.py) is missing",
                  opts.payloadDir.c_str());
    }
    // The scratch directory lies outside the tree even when the output is
    // written into the tree itself, so that nothing of it gets packed.
    const char* szTmp = getenv("TMPDIR");
    const std::string tmpDir = szTmp != nullptr && *szTmp != '\0' ? szTmp : "/tmp";
    std::string tmpl = tmpDir + "/ovpack-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (access(outDir.c_str(), W_OK) != 0) {
      return Fail(kOvpackFailed, "cannot write in %s (%s)", outDir.c_str(), strerror(errno));
    }
    if (mkdtemp(name.data()) == nullptr) {
      return Fail(kOvpackFailed, "cannot write in %s (%s)", tmpDir.c_str(), strerror(errno));
    }
    scratch.dir = name.data();
    archivePath = scratch.dir + "/payload." + opts.tag;
    rc = PayloadArchiver::Pack(opts.payloadDir, opts.tag, archivePath, scratch.dir);
    if (rc != kOvpackOk) return rc;
  }
  int archiveFd = open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (archiveFd < 0 || fstat(archiveFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    if (archiveFd >= 0) close(archiveFd);
    return Fail(kOvpackFailed, "cannot read the payload archive %s (%s)", archivePath.c_str(),
                archiveFd >= 0 && !S_ISREG(st.st_mode) ? "not a regular file" : strerror(e));
  }
  const long long nArchive = static_cast<long long>(st.st_size);
  const long long nDecompressor = static_cast<long long>(decompressor.size());
  if (nArchive > INT32_MAX || nArchive + nDecompressor > INT32_MAX) {
    close(archiveFd);
    return Fail(kOvpackFailed,
                "the payload archive (%lld bytes) and the decompressor (%lld bytes) do not fit "
                "the package's signed 32-bit sizes (at most %d bytes together)",
                nArchive, nDecompressor, INT32_MAX);
  }

  // Fill in the record, digests included, and write the three pieces.
  layout.nArchiveSize = static_cast<int32_t>(nArchive);
  layout.nDecompressorSize = static_cast<int32_t>(nDecompressor);
  snprintf(layout.szTag, sizeof layout.szTag, "%s", opts.tag.c_str());
  layout.nLauncherSize = static_cast<int32_t>(launcher.size());
  OV_sha256_data(decompressor.data(), decompressor.size(), layout.abDecompressorDigest);
  if (DigestFile(archiveFd, nArchive, layout.abArchiveDigest) != 0) {
    int e = errno;
    close(archiveFd);
    return Fail(kOvpackFailed, "cannot read the payload archive %s (%s)", archivePath.c_str(),
                strerror(e));
  }
  PackageFormat::FillRecord(pRecord, layout);

  std::string tmpl = outDir + "/." + BaseName(opts.output) + ".ovpack-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int out = mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) {
    close(archiveFd);
    return Fail(kOvpackFailed, "cannot write in %s (%s)", outDir.c_str(), strerror(errno));
  }
  scratch.packageTmp = name.data();
  bool bOk = Descriptor::WriteAll(out, launcher.data(), launcher.size()) == 0 &&
             Descriptor::WriteAll(out, decompressor.data(), decompressor.size()) == 0;
  std::vector<char> buf(kBlock);
  long long left = nArchive;
  while (bOk && left > 0) {
    ssize_t n = read(archiveFd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      bOk = false;
      break;
    }
    bOk = Descriptor::WriteAll(out, buf.data(), static_cast<size_t>(n)) == 0;
    left -= n;
  }
  int e = errno;
  close(archiveFd);
  if (bOk && fchmod(out, 0755) != 0) {
    bOk = false;
    e = errno;
  }
  if (close(out) != 0 && bOk) {
    bOk = false;
    e = errno;
  }
  if (!bOk) return Fail(kOvpackFailed, "cannot write %s (%s)", opts.output.c_str(), strerror(e));
  if (rename(scratch.packageTmp.c_str(), opts.output.c_str()) != 0) {
    return Fail(kOvpackFailed, "cannot write %s (%s)", opts.output.c_str(), strerror(errno));
  }
  scratch.packageTmp.clear();
  return kOvpackOk;
}
