#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"

namespace {

// One line of input: at most 4,095 characters and the NUL. The rest of a
// longer line stays in the stream for the next read.
const int kLineBuffer = 4096;

bool HasText(const char* sz) { return sz != nullptr && sz[0] != '\0'; }

// A question that got no answer at all: standard input is exhausted or
// broken, so asking again would never end.
bool InputEnded() { return feof(stdin) || ferror(stdin); }

}  // namespace

char* ConsoleUI::PromptForItem(const char* szLabel, const char* szDefault, char** ppszTarget,
                               const char* szLead) {
  if (szLead != nullptr) fputs(szLead, stdout);
  if (szLabel != nullptr) {
    fputs(szLabel, stdout);
    fputc(' ', stdout);
  }
  printf("[%s]: ", szDefault != nullptr ? szDefault : "");
  FlushOutput();

  char szLine[kLineBuffer];
  if (fgets(szLine, sizeof szLine, stdin) == nullptr) return nullptr;
  size_t nLen = strlen(szLine);
  if (nLen > 0 && szLine[nLen - 1] == '\n') szLine[--nLen] = '\0';
  if (nLen == 0) return nullptr;

  char* szAnswer = new char[nLen + 1];
  memcpy(szAnswer, szLine, nLen + 1);
  if (ppszTarget != nullptr) *ppszTarget = szAnswer;
  return szAnswer;
}

int ConsoleUI::WaitForEnter(const char* szPrompt) {
  if (szPrompt != nullptr) fputs(szPrompt, stdout);
  char szLine[kLineBuffer];
  return fgets(szLine, sizeof szLine, stdin) != nullptr ? 0 : -1;
}

// Only the echo and line-editing bits change: signals, input and output
// processing (Enter still ends a line) and the other control characters stay
// as the user had them.
int ConsoleUI::SetEchoOff() {
  struct termios tty;
  if (tcgetattr(STDIN_FILENO, &tty) != 0) return -1;
  m_oldtty = tty;
  m_bTtySaved = 1;
  tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  return tcsetattr(STDIN_FILENO, TCSANOW, &tty) == 0 ? 0 : -1;
}

// Without saved settings there is nothing known to put back; applying the
// unset record would wreck the terminal.
int ConsoleUI::SetEchoOn() {
  if (!m_bTtySaved) return -1;
  return tcsetattr(STDIN_FILENO, TCSANOW, &m_oldtty) == 0 ? 0 : -1;
}

int ConsoleUI::PromptForUsernamePassword(char** ppszUser, char** ppszPassword,
                                         const char* szMessage) {
  // The message is a format text without arguments by contract.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (szMessage != nullptr) ShowMessage(szMessage);
#pragma GCC diagnostic pop

  for (;;) {
    if (HasText(*ppszUser) && HasText(*ppszPassword) && PasswordTool::UserNameIsOK(*ppszUser)) {
      return 0;
    }

    // The user name names the user's password file, so it must be a plain
    // file name; a refused one is dropped and the question asked again.
    for (;;) {
      char* szBefore = *ppszUser;
      char* szAnswer = PromptForItem("Username", *ppszUser, ppszUser, "");
      if (szAnswer == nullptr && InputEnded()) return -1;
      if (!HasText(*ppszUser)) {
        ShowErrorMessage("Username not specified!\n");
        continue;
      }
      if (PasswordTool::UserNameIsOK(*ppszUser)) break;
      ShowErrorMessage(
          "Invalid username \"%s\": it may not be \".\" or \"..\" or contain '/', try again.\n",
          *ppszUser);
      delete[] szAnswer;
      *ppszUser = szAnswer != nullptr && PasswordTool::UserNameIsOK(szBefore) ? szBefore : nullptr;
    }

    SetEchoOff();
    *ppszPassword = nullptr;
    for (;;) {
      PromptForItem("Password", "", ppszPassword, "");
      ShowMessage("\n");
      if (PasswordTool::PasswordIsOK(*ppszUser, *ppszPassword)) break;
      if (InputEnded()) {
        SetEchoOn();
        return -1;
      }
      delete[] * ppszPassword;
      *ppszPassword = nullptr;
      ShowErrorMessage("Invalid password entered, try again.\n");
    }

    char* szConfirm = nullptr;
    for (;;) {
      PromptForItem("Confirm Password", "", &szConfirm, "");
      ShowMessage("\n");
      if (PasswordTool::PasswordIsOK(*ppszUser, szConfirm)) break;
      if (InputEnded()) {
        // An unconfirmed password is not handed out.
        SetEchoOn();
        delete[] * ppszPassword;
        *ppszPassword = nullptr;
        return -1;
      }
      delete[] szConfirm;
      szConfirm = nullptr;
      ShowErrorMessage("Invalid password entered, try again.\n");
    }
    SetEchoOn();

    bool bSame = strcmp(*ppszPassword, szConfirm) == 0;
    delete[] szConfirm;
    if (!bSame) {
      ShowErrorMessage("Passwords don't match!\n");
      WaitForEnter("Press [Enter] to try again.");
      delete[] * ppszPassword;
      *ppszPassword = nullptr;
    }
  }
}
