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

namespace {

// Asks for the user name until it is one: the name of the user's password
// file, so a plain file name; a refused one is dropped and the question
// asked again. Returns 0, or -1 when the input ended.
int AskUserName(ConsoleUI& ui, char** ppszUser) {
  for (;;) {
    char* szBefore = *ppszUser;
    char* szAnswer = ui.PromptForItem("Username", *ppszUser, ppszUser, "");
    if (szAnswer == nullptr && InputEnded()) return -1;
    if (!HasText(*ppszUser)) {
      ui.ShowErrorMessage("Username not specified!\n");
      continue;
    }
    if (PasswordTool::UserNameIsOK(*ppszUser)) return 0;
    ui.ShowErrorMessage(
        "Invalid username \"%s\": it may not be \".\" or \"..\" or contain '/', try again.\n",
        *ppszUser);
    delete[] szAnswer;
    *ppszUser = szAnswer != nullptr && PasswordTool::UserNameIsOK(szBefore) ? szBefore : nullptr;
  }
}

// Asks for a password of szUser under szLabel (echo off is the caller's)
// until PasswordTool takes it. Returns 0 with it in *ppszPassword, or -1
// when the input ended (*ppszPassword then holds the last answer, if any).
int AskPassword(ConsoleUI& ui, const char* szLabel, const char* szUser, char** ppszPassword) {
  for (;;) {
    ui.PromptForItem(szLabel, "", ppszPassword, "");
    ui.ShowMessage("\n");
    if (PasswordTool::PasswordIsOK(szUser, *ppszPassword)) return 0;
    if (InputEnded()) return -1;
    delete[] * ppszPassword;
    *ppszPassword = nullptr;
    ui.ShowErrorMessage("Invalid password entered, try again.\n");
  }
}

}  // namespace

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
    if (AskUserName(*this, ppszUser) != 0) return -1;

    SetEchoOff();
    *ppszPassword = nullptr;
    if (AskPassword(*this, "Password", *ppszUser, ppszPassword) != 0) {
      SetEchoOn();
      return -1;
    }
    char* szConfirm = nullptr;
    if (AskPassword(*this, "Confirm Password", *ppszUser, &szConfirm) != 0) {
      // An unconfirmed password is not handed out.
      SetEchoOn();
      delete[] szConfirm;
      delete[] * ppszPassword;
      *ppszPassword = nullptr;
      return -1;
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
