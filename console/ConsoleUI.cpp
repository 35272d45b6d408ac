#include "console/ConsoleUI.h"

#include <cstring>

ConsoleUI::ConsoleUI() : m_nDotsPid(0), m_bTtySaved(0) {
  memset(&m_oldtty, 0, sizeof m_oldtty);
}

// Neither stops a dots child nor restores the terminal: that is the owner's
// call, made where the owner knows it is due.
ConsoleUI::~ConsoleUI() {}
