// PackageBuilder: the uninstaller that a payload packed from a tree gets.
#include <sys/stat.h>

#include <string>

#include "tools/ovpack/ElfIdent.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageBuilder.h"

// The kit's uninstaller of the package's machine, which becomes the
// payload's top-level "uninstall" (StagedInstall installs it); "" when the
// tree has its own entry of that name or the kit has none for the machine
// (both told).
std::string PackageBuilder::PickUninstaller(const Options& opts, const Parts& parts) {
  struct stat st;
  if (lstat((opts.payloadDir + "/uninstall").c_str(), &st) == 0) {
    Warn(
        "the payload tree has its own \"uninstall\", which is packed instead of the kit's "
        "uninstaller");
    return "";
  }
  const char* szArch = parts.launcherElf.ArchName();
  const std::string path = DefaultUninstaller(szArch != nullptr ? szArch : "unknown");
  if (szArch == nullptr || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Warn("the kit has no uninstaller for the launcher's machine (%s); the package installs none",
         szArch != nullptr ? szArch : "unknown");
    return "";
  }
  return path;
}
