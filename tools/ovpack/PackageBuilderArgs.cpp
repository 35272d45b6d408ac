// PackageBuilder's command line: the options of "ovpack build" read into
// Options, and the checks of what they must be together.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "package/PackageFormat.h"
#include "tools/ovpack/KeyCommand.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageBuilder.h"

namespace {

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

// The value of --jobs: a number of threads from 1 to 4096. Returns
// kOvpackOk with nJobs set, or kOvpackUsage with the message printed.
int ParseJobs(const std::string& jobs, int& nJobs) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(jobs.c_str(), &end, 10);
  if (jobs.empty() || *end != '\0' || errno != 0 || n < 1 || n > 4096) {
    return Fail(kOvpackUsage, "build: --jobs takes a number of threads from 1 to 4096, not \"%s\"",
                jobs.c_str());
  }
  nJobs = static_cast<int>(n);
  return kOvpackOk;
}

// What the options of ParseArgs must be together: one source, a known tag
// (resolved into opts.pTag), an output, a launcher named one way at most.
// Returns kOvpackOk, or kOvpackUsage with the message printed.
int CheckOptions(const std::string& tag, PackageBuilder::Options& opts) {
  if (opts.payloadDir.empty() == opts.archiveFile.empty()) {
    return Fail(kOvpackUsage, "build: give exactly one of --payload DIR and --archive FILE");
  }
  if (tag.empty())
    return Fail(kOvpackUsage, "build: --tag %s is required", PackageFormat::TagChoices());
  opts.pTag = PackageFormat::FindTag(tag.c_str());
  if (opts.pTag == nullptr) {
    return Fail(kOvpackUsage, "build: unknown tag \"%s\" (known: %s)", tag.c_str(),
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
  if (opts.nPasswordFd >= 0 && opts.signKey.empty()) {
    return Fail(kOvpackUsage, "build: --password-fd goes with --sign KEYFILE");
  }
  if (opts.bForeignDecompressor && opts.decompressor.empty()) {
    return Fail(kOvpackUsage, "build: --foreign-decompressor goes with --decompressor PATH");
  }
  if (PackageBuilder::CheckProductOptions(opts) != kOvpackOk) return kOvpackUsage;
  if (opts.pTag->szDefaultImage == nullptr && !opts.decompressor.empty()) {
    return Fail(kOvpackUsage,
                "build: a %s package carries no decompressor; the launcher unpacks it with "
                "the system's %s",
                opts.pTag->szTag, opts.pTag->szStepName);
  }
  return kOvpackOk;
}

}  // namespace

int PackageBuilder::ParseArgs(int argc, char** argv, Options& opts, bool& bHelp) {
  bHelp = false;
  std::string tag;
  std::string passwordFd;
  struct {
    const char* szLong;
    const char* szShort;
    std::string* pValue;
  } const kOptions[] = {
      {"--payload", nullptr, &opts.payloadDir},
      {"--archive", nullptr, &opts.archiveFile},
      {"--tag", nullptr, &tag},
      {"--decompressor", nullptr, &opts.decompressor},
      {"--arch", nullptr, &opts.arch},
      {"--launcher", nullptr, &opts.launcher},
      {"--output", "-o", &opts.output},
      {"--product-name", nullptr, &opts.productName},
      {"--product-version", nullptr, &opts.productVersion},
      {"--help-file", nullptr, &opts.helpFile},
      {"--sign", nullptr, &opts.signKey},
      {"--password-fd", nullptr, &passwordFd},
  };
  std::string jobs;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      bHelp = true;
      return kOvpackOk;
    }
    if (strcmp(argv[i], "--quiet") == 0 || strcmp(argv[i], "-q") == 0) {
      opts.bQuiet = true;
      continue;
    }
    if (strcmp(argv[i], "--foreign-decompressor") == 0) {
      opts.bForeignDecompressor = true;
      continue;
    }
    int taken = TakeValue(argc, argv, i, "--jobs", "-j", jobs);
    if (taken < 0) return Fail(kOvpackUsage, "build: %s needs a value", argv[i]);
    if (taken > 0) {
      if (ParseJobs(jobs, opts.nJobs) != kOvpackOk) return kOvpackUsage;
      continue;
    }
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
  if (!passwordFd.empty() &&
      KeyCommand::ParsePasswordFd("build", passwordFd.c_str(), opts.nPasswordFd) != kOvpackOk) {
    return kOvpackUsage;
  }
  return CheckOptions(tag, opts);
}
