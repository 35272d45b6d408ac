#include "launcher/Stage1.h"

#include <cstdio>
#include <cstdlib>

#include "version/PackageInfo.h"

const char* g_szTmpDir = PackageInfo::WorkDirPath();

Stage1::Stage1() : m_nFlags(0), m_nWorkDirFd(-1), m_bHaveLayout(0), m_szProductFailure(nullptr) {}

void Stage1::SetPackageLayout(const PackageLayout& layout) {
  m_layout = layout;
  m_bHaveLayout = 1;
}

Stage1::~Stage1() {}

void Stage1::Bail(int nStatus, const char* szMessage) {
  if ((m_nFlags & kSilent) == 0 && szMessage != nullptr) {
    // Through "%s", a percent sign in the message is not read as a conversion.
    printf("%s", szMessage);
  }
  fflush(nullptr);
  exit(nStatus);
}
