#include <cstdio>
#include <cstring>

#include "launcher/Stage1.h"
#include "version/PackageInfo.h"

void Stage1::PrintVersion() {
  if (m_szProductFailure != nullptr) {
    printf("\nError: the installer package is damaged: %s. Download it again.\n",
           m_szProductFailure);
    return;
  }
  if (m_product.Name() != nullptr) {
    char szBanner[kProductBannerSize];
    m_product.FormatBanner(szBanner);
    printf("%s\n", szBanner);
    return;
  }
  printf("%s\n", PackageInfo::VersionBanner());
}

void Stage1::PrintUsage(const char* szProgramName) {
  if (m_szProductFailure != nullptr) return;
  // The banner before it went to standard output, which a pipe or file
  // buffers: out first, so that one log holds them in order.
  fflush(stdout);
  if (m_product.Name() != nullptr) {
    const size_t n = m_product.HelpSize();
    fwrite(m_product.Help(), 1, n, stderr);
    if (n > 0 && m_product.Help()[n - 1] != '\n') fputc('\n', stderr);
    return;
  }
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
