#include "launcher/Stage1.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

const char* g_szTmpDir = "./ovsetup";

Stage1::Stage1() : m_nFlags(0) {}

Stage1::~Stage1() {}

void Stage1::Bail(int nStatus, const char* szMessage) {
  if ((m_nFlags & kSilent) == 0 && szMessage != nullptr) {
    printf("%s", szMessage);
  }
  fflush(nullptr);
  exit(nStatus);
}

int Stage1::WriteAll(int fd, const char* pData, int nSize) {
  int nDone = 0;
  while (nDone < nSize) {
    ssize_t n = write(fd, pData + nDone, static_cast<size_t>(nSize - nDone));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    nDone += static_cast<int>(n);
  }
  return 0;
}
