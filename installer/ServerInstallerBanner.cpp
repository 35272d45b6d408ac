#include <cstdio>

#include "installer/ServerInstaller.h"
#include "version/PackageInfo.h"

const char* ServerInstaller::VersionBanner() {
  static char* pMsg = nullptr;
  if (pMsg == nullptr) {
    pMsg = new char[256];
    snprintf(pMsg, 256, "\n%s Installer", PackageInfo::VersionString());
  }
  return pMsg;
}
