#include "launcher/RunReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/ShellCommand.h"
#include "launcher/Stage1.h"
#include "launcher/WorkFiles.h"

namespace launcher_internal {

RunReport::RunReport(Stage1* pStage1, WorkFiles& work)
    : m_pStage1(pStage1),
      m_work(work),
      m_bSilent(false),
      m_bRemoveOnFail(false),
      m_nFailStatus(-1),
      m_nDamagedStatus(-1) {}

void RunReport::SetStatuses(int nFailStatus, int nDamagedStatus) {
  m_nFailStatus = nFailStatus;
  m_nDamagedStatus = nDamagedStatus;
}

void RunReport::Say(const char* szFormat, ...) const {
  if (m_bSilent) return;
  va_list ap;
  va_start(ap, szFormat);
  vprintf(szFormat, ap);
  va_end(ap);
  fflush(nullptr);
}

void RunReport::Fail(int nErrno, const char* szFormat, ...) {
  char szText[2 * kTextSize];
  va_list ap;
  va_start(ap, szFormat);
  vsnprintf(szText, sizeof szText, szFormat, ap);
  va_end(ap);
  char szMessage[sizeof szText + 160];
  if (nErrno != 0) {
    snprintf(szMessage, sizeof szMessage, "\nError: %s (%s)\n", szText, strerror(nErrno));
  } else {
    snprintf(szMessage, sizeof szMessage, "\nError: %s\n", szText);
  }
  if (m_bRemoveOnFail) m_work.Remove();
  Bail(m_nFailStatus, szMessage);
}

void RunReport::FailDamaged(const char* szWhy) {
  m_nFailStatus = m_nDamagedStatus;
  Fail(0, "the installer package is damaged: %s. Download it again.", szWhy);
}

void RunReport::FailDamagedLate(const char* szWhy) {
  m_work.Remove();
  FailDamaged(szWhy);
}

void RunReport::Bail(int nStatus, const char* szMessage) {
  m_pStage1->Bail(nStatus, szMessage);
  exit(nStatus);  // Bail does not return; the compiler cannot see through the virtual call
}

// Further interruptions wait until the clean-up is done.
void RunReport::CheckInterrupted() {
  const int nSignal = ShellCommand::Interruption();
  if (nSignal == 0) return;
  m_work.Remove();
  Say("\n");
  exit(128 + nSignal);
}

}  // namespace launcher_internal
