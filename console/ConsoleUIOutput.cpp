#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/ConsoleUI.h"
#include "sys/Descriptor.h"
#include "sys/Interruptions.h"
#include "sys/ShellWord.h"
#include "sys/Subprocess.h"

namespace {

const size_t kPagerCmdSize = 1024;  // the pager command, file name included
const int kDotCount = 31;           // dots a child prints before it ends
const int kDotSeconds = 2;          // pause before each dot

// The pager command, chosen at the first GetPagerCmd and kept for the
// process's life, whichever object asks.
const char* szMore = nullptr;

}  // namespace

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

int ConsoleUI::PrintUsage(const char* szProgram, const char* szOption) {
  if (szOption != nullptr) fprintf(stderr, "Error: unknown option %s\n\n", szOption);
  const char* szName = szProgram;
  for (const char* p = szProgram + strlen(szProgram); p > szProgram; --p) {
    if (p[-1] == '/' || p[-1] == '\\') {
      szName = p;
      break;
    }
  }
  return fprintf(stderr, "Usage: %s [options]\n", szName);
}

int ConsoleUI::ClearScreen() {
  fputs("\n", stdout);
  // The line end must reach the terminal before "clear" writes to it.
  FlushOutput();
  return Subprocess::System("clear");
}

const char* ConsoleUI::GetPagerCmd() {
  if (szMore == nullptr) {
    const char* szEnv = getenv("PAGER");
    if (szEnv == nullptr) szEnv = "more";
    // A copy: the environment may change under a pointer into it.
    size_t n = strlen(szEnv) + 1;
    char* szCopy = new char[n];
    memcpy(szCopy, szEnv, n);
    szMore = szCopy;
  }
  return szMore;
}

int ConsoleUI::DisplayTextFile(const char* szFile) {
  const char* szPager = GetPagerCmd();
  // The pager is shell text (it may carry options); the file name is one
  // literal word whatever characters it holds.
  std::string sCmd = std::string(szPager) + " " + ShellWord::Quote(szFile);
  if (sCmd.size() >= kPagerCmdSize) {
    // A shortened command would page some other file, or run something else.
    ShowErrorMessage("Error: cannot show %s: pager command too long\n", szFile);
    return -1;
  }
  // What was printed before must not come after the pager's screen.
  FlushOutput();
  // Not system(), which ignores SIGINT while it waits: Ctrl-C at the pager
  // ends this process as it does at a question (through the installer's
  // handler, when it has one), rather than going on to the next question.
  int nStatus = Subprocess::Run({"/bin/sh", "-c", sCmd}, nullptr);
  return nStatus < 0 ? -1 : nStatus;
}

void ConsoleUI::DisplayText(const char* szText) {
  if (szText == nullptr) return;
  static const char kFile[] = "_license.txt";

  // The old file goes first and the new one is made afresh, so a link
  // planted under this name cannot redirect the write elsewhere.
  unlink(kFile);
  int fd = open(kFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ShowErrorMessage("Error creating %s (%s)\n", kFile, strerror(errno));
    return;
  }
  int nResult = Descriptor::WriteAll(fd, szText, strlen(szText));
  int nErr = errno;
  if (close(fd) != 0 && nResult == 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult == 0) {
    DisplayTextFile(kFile);
  } else {
    ShowErrorMessage("Error writing %s (%s)\n", kFile, strerror(nErr));
  }
  unlink(kFile);
}

int ConsoleUI::StartPrintingDots() {
  if (m_nDotsPid != 0) StopPrintingDots();
  // Unwritten output would be copied into the child and written twice.
  FlushOutput();
  Subprocess::Options opts;
  opts.nInterruptSignal = SIGTERM;
  Subprocess dots;
  const int nStarted = dots.StartFunction(
      [this]() -> int {
        // The parent may ignore SIGTERM; this child must still stop on it.
        signal(SIGTERM, SIG_DFL);
        for (int i = 0; i < kDotCount; ++i) {
          sleep(kDotSeconds);
          fputc('.', stdout);
          FlushOutput();
        }
        return 0;
      },
      opts);
  if (nStarted != 0) return -1;
  // Neither waited for nor ended with this object: the process's record of
  // its children ends it on an interruption and reaps it once it has ended.
  m_nDotsPid = dots.Detach();
  return 0;
}

int ConsoleUI::StopPrintingDots() {
  if (m_nDotsPid != 0) Interruptions::SignalChild(m_nDotsPid, SIGTERM);
  m_nDotsPid = 0;
  return 0;
}
