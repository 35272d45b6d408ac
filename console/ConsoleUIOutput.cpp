#include <cstdarg>
#include <cstdio>

#include "console/ConsoleUI.h"

int ConsoleUI::ShowMessage(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  int n = vfprintf(stdout, szFormat, args);
  va_end(args);
  return n;
}

// Errors go to standard output as well, so that they stay in order with the
// messages around them and reach the user when standard error is redirected.
int ConsoleUI::ShowErrorMessage(const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  int n = vfprintf(stdout, szFormat, args);
  va_end(args);
  return n;
}

void ConsoleUI::FlushOutput() { fflush(nullptr); }
