#include "tools/ovpack/OvpackStatus.h"

#include <cstdarg>
#include <cstdio>

int Fail(int nStatus, const char* szFormat, ...) {
  va_list ap;
  va_start(ap, szFormat);
  fputs("ovpack: ", stderr);
  vfprintf(stderr, szFormat, ap);
  fputc('\n', stderr);
  va_end(ap);
  return nStatus;
}

void Warn(const char* szFormat, ...) {
  va_list ap;
  va_start(ap, szFormat);
  fputs("ovpack: warning: ", stderr);
  vfprintf(stderr, szFormat, ap);
  fputc('\n', stderr);
  va_end(ap);
}
