// SampleConsoleUI: the framework's console, telling InstallSignals which
// progress-dots child runs so that an interrupt can stop it.
//
// Behaves exactly as ConsoleUI otherwise.
#ifndef EXAMPLE_SETUP_SAMPLECONSOLEUI_H_
#define EXAMPLE_SETUP_SAMPLECONSOLEUI_H_

#include "console/ConsoleUI.h"

class SampleConsoleUI : public ConsoleUI {
 public:
  SampleConsoleUI() = default;
  SampleConsoleUI(const SampleConsoleUI&) = delete;
  SampleConsoleUI& operator=(const SampleConsoleUI&) = delete;
  ~SampleConsoleUI() override = default;

  // ConsoleUI's, then publishes the new child's id.
  int StartPrintingDots() override;
  // Withdraws the id, then ConsoleUI's.
  int StopPrintingDots() override;
};

#endif  // EXAMPLE_SETUP_SAMPLECONSOLEUI_H_
