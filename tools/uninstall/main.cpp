// The process entry of "<install dir>/uninstall": reads the command line
// and hands the install directory to Uninstaller.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "console/ConsoleUI.h"
#include "tools/uninstall/Uninstaller.h"

namespace {

const int kUsageStatus = 64;

const char kHelp[] =
    "Usage: uninstall [--verify | --dry-run] [--yes] [--purge] [DIR]\n"
    "Verifies or removes the installation in DIR (by default the directory that\n"
    "holds this program), as its manifest .orvex-manifest describes it.\n"
    "\n"
    "  --verify   list every entry changed, missing or added since the install;\n"
    "             status 0 when there is none, 1 when there is, 2 without a manifest\n"
    "  --dry-run  show what an uninstall would remove and keep; change nothing\n"
    "  --yes      do not ask before removing\n"
    "  --purge    remove also the users' data, the password databases, the\n"
    "             entries changed or added inside the installation, and backups\n"
    "  --help     show this text\n"
    "\n"
    "Without --purge, data, password databases and changed entries are kept.\n"
    "Status: 0 done, 1 refused, declined or not wholly done, 2 no manifest,\n"
    "64 a wrong command line.\n";

int Usage(const char* szWhy) {
  fprintf(stderr,
          "uninstall: %s\nUsage: uninstall [--verify | --dry-run] [--yes] [--purge] [DIR]\n",
          szWhy);
  return kUsageStatus;
}

// The directory that holds this program, or "" when it cannot be told.
std::string OwnDirectory() {
  char szPath[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", szPath, sizeof szPath - 1);
  if (n <= 0) return "";
  std::string path(szPath, static_cast<size_t>(n));
  size_t nSlash = path.rfind('/');
  if (nSlash == std::string::npos) return "";
  return nSlash == 0 ? "/" : path.substr(0, nSlash);
}

}  // namespace

int main(int argc, char** argv) {
  Uninstaller::Options opts;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--help") == 0) {
      fputs(kHelp, stdout);
      return 0;
    }
    if (strcmp(a, "--verify") == 0 || strcmp(a, "--dry-run") == 0) {
      if (opts.nMode != Uninstaller::kUninstall) return Usage("give one of --verify and --dry-run");
      opts.nMode = a[2] == 'v' ? Uninstaller::kVerify : Uninstaller::kDryRun;
    } else if (strcmp(a, "--yes") == 0) {
      opts.bYes = true;
    } else if (strcmp(a, "--purge") == 0) {
      opts.bPurge = true;
    } else if (a[0] == '-' || !dir.empty()) {
      return Usage((std::string("unknown argument ") + a).c_str());
    } else {
      dir = a;
    }
  }
  if (dir.empty()) {
    opts.szDir = OwnDirectory();
  } else {
    char* szReal = realpath(dir.c_str(), nullptr);
    if (szReal == nullptr) {
      fprintf(stderr, "uninstall: cannot find %s (%s)\n", dir.c_str(), strerror(errno));
      return 1;
    }
    opts.szDir = szReal;
    free(szReal);
  }
  if (opts.szDir.empty()) {
    fprintf(stderr, "uninstall: cannot tell which directory holds it; give DIR\n");
    return 1;
  }
  ConsoleUI console;
  Uninstaller uninstaller(&console);
  const int nStatus = uninstaller.Run(opts);
  console.FlushOutput();
  return nStatus;
}
