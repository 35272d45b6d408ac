#include "launcher/Stage1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "version/PackageInfo.h"

const char* g_szTmpDir = PackageInfo::WorkDirPath();

Stage1::Stage1() : m_nFlags(0), m_bHaveDigests(0) {
  memset(m_abDecompressorDigest, 0, sizeof m_abDecompressorDigest);
  memset(m_abArchiveDigest, 0, sizeof m_abArchiveDigest);
}

void Stage1::SetRecordedDigests(const unsigned char* pDecompressorDigest,
                                const unsigned char* pArchiveDigest) {
  memcpy(m_abDecompressorDigest, pDecompressorDigest, sizeof m_abDecompressorDigest);
  memcpy(m_abArchiveDigest, pArchiveDigest, sizeof m_abArchiveDigest);
  m_bHaveDigests = 1;
}

Stage1::~Stage1() {}

void Stage1::Bail(int nStatus, const char* szMessage) {
  if ((m_nFlags & kSilent) == 0 && szMessage != nullptr) {
    printf("%s", szMessage);
  }
  fflush(nullptr);
  exit(nStatus);
}
