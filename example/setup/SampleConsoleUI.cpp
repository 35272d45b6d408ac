/*
 * Hands the dots child's id to InstallSignals after the start and clears it before the stop.
 */
#include "example/setup/SampleConsoleUI.h"

#include "installer/InstallSignals.h"

int SampleConsoleUI::StartPrintingDots() {
  int nResult = ConsoleUI::StartPrintingDots();
  InstallSignals::SetDotsPid(m_nDotsPid);
  return nResult;
}

int SampleConsoleUI::StopPrintingDots() {
  InstallSignals::SetDotsPid(0);
  return ConsoleUI::StopPrintingDots();
}
