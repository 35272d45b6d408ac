#include <cstdio>
#include <cstring>

#include "installer/ServerInstaller.h"
#include "launcher/Stage1.h"
#include "version/PackageInfo.h"

namespace {

int IsOneOf(const char* sz, const char* const* pForms) {
  for (; *pForms != nullptr; ++pForms) {
    if (strcmp(sz, *pForms) == 0) return 1;
  }
  return 0;
}

const char* const kVersionForms[] = {"--version", "-v", nullptr};
const char* const kHelpForms[] = {"--help", "-h", "-?", "/?", nullptr};
const char* const kSilentForms[] = {"--silent", "-s", "/s", nullptr};
const char* const kProgressForms[] = {"--progress-only", "-p", nullptr};

}  // namespace

void Stage1::PrintVersion() { printf("%s\n", ServerInstaller::VersionBanner()); }

void Stage1::PrintUsage(const char* szProgramName) {
  fprintf(stderr, "\nUsage: %s [options]\n\nWhere options are:\n%s\n", szProgramName,
          PackageInfo::CommandLineHelpString());
}

void Stage1::ParseCmdLine(int argc, char** argv) {
  if (argc <= 0) return;

  // Requests that end the process; the first one met decides.
  for (int i = 0; i < argc; ++i) {
    if (IsOneOf(argv[i], kVersionForms)) {
      PrintVersion();
      Bail(-1, "");
    }
    if (IsOneOf(argv[i], kHelpForms)) {
      PrintVersion();
      PrintUsage("installer");
      Bail(-1, "");
    }
  }

  // The modes. An option takes the next argument as its value whatever it
  // is, so "-s -p 4838" gives "-p" to "-s" and leaves "4838" alone.
  char szValue[128];
  for (int i = 0; i < argc; ++i) {
    int nBits = 0;
    if (IsOneOf(argv[i], kSilentForms)) {
      nBits = kSilent | kNonInteractive;
    } else if (IsOneOf(argv[i], kProgressForms)) {
      nBits = kNonInteractive;
    } else {
      continue;
    }
    memset(szValue, 0, sizeof szValue);
    if (i + 1 < argc) {
      ++i;
      strncpy(szValue, argv[i], sizeof szValue - 1);
      if (PackageInfo::IsEulaAcceptance(szValue)) m_nFlags |= nBits;
    }
  }
}
