// Weak stand-ins for the console's input side, so that these tests link
// before it lands. A real definition in the framework library takes
// precedence wherever it is linked.
#ifndef TESTS_CONSOLE_PENDINGSTUBS_H_
#define TESTS_CONSOLE_PENDINGSTUBS_H_

#include "console/ConsoleUI.h"

#define ORVEX_WEAK __attribute__((weak))
ORVEX_WEAK char* ConsoleUI::PromptForItem(const char*, const char*, char**, const char*) {
  return nullptr;
}
ORVEX_WEAK int ConsoleUI::WaitForEnter(const char*) { return 0; }
ORVEX_WEAK int ConsoleUI::PromptForUsernamePassword(char**, char**, const char*) { return -1; }
ORVEX_WEAK int ConsoleUI::SetEchoOff() { return -1; }
ORVEX_WEAK int ConsoleUI::SetEchoOn() { return -1; }
#undef ORVEX_WEAK

#endif  // TESTS_CONSOLE_PENDINGSTUBS_H_
