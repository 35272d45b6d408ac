#include <cstdio>
#include <cstring>

#include "launcher/Stage1.h"
#include "version/PackageInfo.h"

void Stage1::PrintVersion() { printf("%s\n", PackageInfo::VersionBanner()); }

void Stage1::PrintUsage(const char* szProgramName) {
  fprintf(stderr, "\nUsage: %s [options]\n\nWhere options are:\n%s\n", szProgramName,
          PackageInfo::CommandLineHelpString());
}

void Stage1::ParseCmdLine(int argc, char** argv) {
  if (argc <= 0) return;

  // Requests that end the process; the first one met decides.
  for (int i = 0; i < argc; ++i) {
    if (PackageInfo::IsOptionForm(argv[i], PackageInfo::kVersionOption)) {
      PrintVersion();
      Bail(-1, "");
    }
    if (PackageInfo::IsOptionForm(argv[i], PackageInfo::kLauncherHelpOption)) {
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
    if (PackageInfo::IsOptionForm(argv[i], PackageInfo::kSilentOption)) {
      nBits = kSilent | kNonInteractive;
    } else if (PackageInfo::IsOptionForm(argv[i], PackageInfo::kProgressOption)) {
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
