#include "example/setup/SampleConsoleUI.h"

#include "example/setup/SampleSignals.h"

int SampleConsoleUI::StartPrintingDots() {
  int nResult = ConsoleUI::StartPrintingDots();
  SampleSignals::SetDotsPid(m_nDotsPid);
  return nResult;
}

int SampleConsoleUI::StopPrintingDots() {
  SampleSignals::SetDotsPid(0);
  return ConsoleUI::StopPrintingDots();
}
