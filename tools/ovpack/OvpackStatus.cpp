/*
 * Formats ovpack's failures and warnings as single lines on standard error, telling Progress
 * before each one that a message is about to be printed.
 */
#include "tools/ovpack/OvpackStatus.h"

#include <cstdarg>
#include <cstdio>

#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/Progress.h"

int Fail(int nStatus, const char* szFormat, ...) {
  // A tool killed by the interruption is no failure to report.
  if (Interruption::Pending() != 0) return nStatus;
  Progress::ClearForMessage();
  va_list ap;
  va_start(ap, szFormat);
  fputs("ovpack: ", stderr);
  vfprintf(stderr, szFormat, ap);
  fputc('\n', stderr);
  va_end(ap);
  return nStatus;
}

// Unlike Fail, this prints even when an interruption is pending.
void Warn(const char* szFormat, ...) {
  Progress::ClearForMessage();
  va_list ap;
  va_start(ap, szFormat);
  fputs("ovpack: warning: ", stderr);
  vfprintf(stderr, szFormat, ap);
  fputc('\n', stderr);
  va_end(ap);
}
