// TestConsole: ConsoleUI with its fields open to the tests.
#ifndef TESTS_CONSOLE_TESTCONSOLE_H_
#define TESTS_CONSOLE_TESTCONSOLE_H_

#include "console/ConsoleUI.h"

namespace orvex_test {

class TestConsole : public ConsoleUI {
 public:
  using ConsoleUI::m_nDotsPid;
};

}  // namespace orvex_test

#endif  // TESTS_CONSOLE_TESTCONSOLE_H_
