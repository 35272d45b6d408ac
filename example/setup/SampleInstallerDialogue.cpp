// The questions of an interactive run, all through the framework's console.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"
#include "example/setup/SampleInstaller.h"
#include "version/ServerVersion.h"

namespace {

// A relative name, so it is looked up in the current directory, which is the work directory during
// a run.
const char kLicenceFile[] = "license.txt";

// The whole file as a new array, or null (errno set) when it cannot be read.
char* ReadWholeFile(const char* szPath) {
  FILE* f = fopen(szPath, "rb");
  if (f == nullptr) return nullptr;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  int bError = ferror(f);
  fclose(f);
  if (bError) {
    // AcceptLicence prints errno, and fclose may have changed it since the failed read, so a
    // definite value is set.
    errno = EIO;
    return nullptr;
  }
  // The extra byte takes the terminating NUL that c_str() supplies. An empty file gives an array
  // holding "", not null, so it does not count as a read error.
  char* sz = new char[s.size() + 1];
  memcpy(sz, s.c_str(), s.size() + 1);
  return sz;
}

}  // namespace

int SampleInstaller::RunDialogue() {
  ConsoleUI* ui = m_pConsoleUI;
  ui->ShowMessage("%s\n\nWelcome to the installation of %s.\n", VersionBanner(),
                  ServerVersion::FullProductName());

  AcceptLicence();

  const char kEnded[] =
      "\nERROR: the input ended before every question was answered; nothing "
      "was installed.\n";
  if (AskInstallDir() != 0) Fail(1, kEnded);

  // A copy, because the prompt replaces m_szAdminUserID and a refusal clears it. The comparison
  // after the loop still needs the name that was offered first.
  const std::string szDefaultUser = m_szAdminUserID != nullptr ? m_szAdminUserID : "";
  for (;;) {
    if (ui->PromptForUsernamePassword(&m_szAdminUserID, &m_szAdminPassword,
                                      "\nThe administrator account of the server:\n") != 0) {
      Fail(1, kEnded);
    }
    const char* szWhy = UserNameProblem(m_szAdminUserID);
    if (szWhy == nullptr) break;
    ui->ShowErrorMessage("The user name \"%s\" cannot be used: %s.\n", m_szAdminUserID, szWhy);
    // Drops the refused name together with the password typed for it, so that neither is carried
    // into the next round.
    m_szAdminUserID = nullptr;
    m_szAdminPassword = nullptr;
  }
  // Only a changed name is noted: if "admin" was offered and kept, or typed again, nothing is
  // noted.
  if (szDefaultUser != m_szAdminUserID) NoteAnswer("AdminUserID", m_szAdminUserID);
  if (SaveAnswersFile() != nullptr) {
    int nSave = AskYesNo("Save the administrator password in the answer file too?", 0);
    if (nSave < 0) Fail(1, kEnded);
    if (nSave == 1) NoteAnswer("AdminPassword", m_szAdminPassword);
  }

  ui->ShowMessage(
      "\nEach service of the server listens on a TCP port of its own.\n"
      "Press Enter to keep the port shown in brackets.\n");
  // AskPort assigns each port before the next is asked for, so PortUsable can refuse a later entry
  // that repeats an earlier one.
  for (int i = 0; i < m_nPorts; ++i) {
    if (AskPort(i) != 0) Fail(1, kEnded);
  }

  ShowSummary();
  int nGo = AskYesNo("\nInstall now?", 1);
  // End of input is kept apart from Enter: Enter means yes here, but input that ended must not
  // start an install.
  if (nGo < 0) Fail(1, kEnded);
  if (nGo == 0) {
    ui->ShowMessage("\nInstallation cancelled; nothing was installed.\n");
    CleanUpAndExit(1, ui);
  }
  // Before anything is installed, so that a file that cannot be written
  // costs nothing.
  if (SaveAnswers() != 0) Fail(1, "Nothing was installed.\n");
  return 0;
}

void SampleInstaller::AcceptLicence() {
  ConsoleUI* ui = m_pConsoleUI;
  if (m_bAcceptedEULA) {
    ui->ShowMessage("The licence agreement was accepted on the command line.\n");
  } else {
    int nAccepted = AskLicence();
    // AskLicence returns at once when the read fails, so errno still holds the reason from
    // ReadWholeFile.
    if (nAccepted < 0) {
      Fail(1, "ERROR: cannot read the licence agreement %s (%s)\n", kLicenceFile, strerror(errno));
    }
    if (nAccepted == 0) {
      ui->ShowMessage("\nThe licence agreement was not accepted; nothing was installed.\n");
      CleanUpAndExit(1, ui);
    }
    m_bAcceptedEULA = 1;
  }
}

int SampleInstaller::AskLicence() {
  char* szText = ReadWholeFile(kLicenceFile);
  if (szText == nullptr) return -1;
  m_pConsoleUI->ShowMessage("\nPlease read the licence agreement.\n");
  m_pConsoleUI->FlushOutput();
  m_pConsoleUI->DisplayText(szText);
  delete[] szText;
  int nAnswer = AskYesNo("\nDo you accept the terms of the licence agreement?", 0);
  // Folds end of input (-1) into "declined", because -1 from this method means that the text could
  // not be read.
  return nAnswer > 0 ? 1 : 0;
}

int SampleInstaller::AskYesNo(const char* szQuestion, int bDefault) {
  std::string label = std::string(szQuestion) + " (yes/no)";
  for (;;) {
    char* szAnswer =
        m_pConsoleUI->PromptForItem(label.c_str(), bDefault ? "yes" : "no", nullptr, "");
    // Null stands for both an empty answer and ended input. InputEnded tells them apart; without
    // it, a closed input would be taken as the default answer.
    if (szAnswer == nullptr) {
      if (InputEnded()) return -1;
      return bDefault;
    }
    // -2 marks an answer that matched nothing. "YES" gives 1 and "n" gives 0, while "maybe" stays
    // -2 and the question is asked again.
    int nResult = -2;
    if (strcasecmp(szAnswer, "y") == 0 || strcasecmp(szAnswer, "yes") == 0) nResult = 1;
    if (strcasecmp(szAnswer, "n") == 0 || strcasecmp(szAnswer, "no") == 0) nResult = 0;
    delete[] szAnswer;
    if (nResult >= 0) return nResult;
    m_pConsoleUI->ShowErrorMessage("Please answer yes or no.\n");
  }
}

int SampleInstaller::AskInstallDir() {
  const char* szLead = "\n";
  std::string szTyped;  // the answer, when one was typed
  for (;;) {
    char* szPrevious = m_szInstallPath;
    char* szAnswer =
        m_pConsoleUI->PromptForItem("Install directory", m_szInstallPath, nullptr, szLead);
    szLead = "";
    if (szAnswer == nullptr && InputEnded()) return -1;
    if (szAnswer != nullptr) {
      const char* szHome = getenv("HOME");
      // No shell expands the typed text, so a leading "~" is replaced here. With HOME
      // "/home/user", "~/ms" skips the tilde and becomes "/home/user/ms"; "~other/ms" does not
      // match and is kept as typed.
      if (szHome != nullptr && szHome[0] == '/' &&
          (strcmp(szAnswer, "~") == 0 || strncmp(szAnswer, "~/", 2) == 0)) {
        m_szInstallPath = NewText("%s%s", szHome, szAnswer + 1);
        delete[] szAnswer;
      } else {
        m_szInstallPath = szAnswer;
      }
      // As typed: a relative directory lies where each run is started.
      szTyped = m_szInstallPath;
      // Must follow the copy into szTyped: the checks and messages below use the resolved path,
      // while the answer keeps the relative one.
      ResolveInstallPath();
    } else {
      // Enter keeps the offered directory, so text from an earlier, refused round must not be
      // noted as the answer.
      szTyped.clear();
    }
    char szWhy[512];
    if (InstallDirUsable(szWhy, sizeof szWhy)) {
      if (!szTyped.empty()) NoteAnswer("DefInstallPath", szTyped.c_str());
      return 0;
    }
    m_pConsoleUI->ShowErrorMessage("The directory \"%s\" cannot be used: %s.\n", m_szInstallPath,
                                   szWhy);
    // The next question offers the earlier directory again, not the refused one. If there was
    // none, the refused path stays as the default.
    if (szPrevious != nullptr && szPrevious[0] != '\0') m_szInstallPath = szPrevious;
  }
}

int SampleInstaller::AskPort(int nIndex) {
  char szLabel[64];
  snprintf(szLabel, sizeof szLabel, "%s port", m_pPorts[nIndex].szName);
  for (;;) {
    char szDefault[16];
    snprintf(szDefault, sizeof szDefault, "%d", m_pPorts[nIndex].nPort);
    char* szAnswer = m_pConsoleUI->PromptForItem(szLabel, szDefault, nullptr, "");
    if (szAnswer == nullptr && InputEnded()) return -1;
    // A port kept with Enter passes the same checks as a typed one, so a default that is already
    // in use is refused too and another must be typed.
    const char* szText = szAnswer != nullptr ? szAnswer : szDefault;
    int nPort = 0;
    char szWhy[256];
    if (!ValidPort(szText, nPort)) {
      m_pConsoleUI->ShowErrorMessage("\"%s\" is not a port number from 1 to 65535; try again.\n",
                                     szText);
    } else if (!PortUsable(nIndex, nPort, szWhy, sizeof szWhy)) {
      m_pConsoleUI->ShowErrorMessage("Port %d cannot be used: %s; try again.\n", nPort, szWhy);
    } else {
      SetInstPort(nIndex, nPort);
      // Only a typed port is noted. The MMS entry has no key from PortAnswerKey, so its text waits
      // in m_szMmsAnswer until SaveOwnAnswers notes it.
      if (szAnswer != nullptr) {
        const char* szKey = PortAnswerKey(nIndex);
        if (szKey != nullptr) {
          NoteAnswer(szKey, szAnswer);
        } else if (nIndex == kMmsPort) {
          m_szMmsAnswer = szAnswer;
        }
      }
      // Released only now because szText may point into it; m_szMmsAnswer holds its own copy.
      // After Enter it is null, which delete[] accepts.
      delete[] szAnswer;
      return 0;
    }
    delete[] szAnswer;
  }
}

void SampleInstaller::ShowSummary() {
  ConsoleUI* ui = m_pConsoleUI;
  ui->ShowMessage("\nReady to install %s:\n", ServerVersion::FullProductName());
  ui->ShowMessage("  Install directory:  %s\n", m_szInstallPath);
  ui->ShowMessage("  Administrator:      %s\n", m_szAdminUserID);
  for (int i = 0; i < m_nPorts; ++i) {
    ui->ShowMessage("  %-8s port:      %d\n", m_pPorts[i].szName, m_pPorts[i].nPort);
  }
  ui->ShowMessage("  Earlier files:      %s\n",
                  m_bBackupOldFiles ? "kept as <name>.old" : "replaced (no backup)");
}

void SampleInstaller::SaveOwnAnswers() {
  // A typed 1755 is noted although it equals the default; only a port kept with Enter leaves the
  // text empty.
  if (!m_szMmsAnswer.empty()) NoteAnswer("MMSPort", m_szMmsAnswer.c_str());
}
