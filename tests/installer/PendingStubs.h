// Weak stand-ins for the console's input side and the install tree
// operations, so that these tests link before those land. A real definition
// in the framework library takes precedence wherever it is linked.
#ifndef TESTS_INSTALLER_PENDINGSTUBS_H_
#define TESTS_INSTALLER_PENDINGSTUBS_H_

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"

#define ORVEX_WEAK __attribute__((weak))
ORVEX_WEAK char* ConsoleUI::PromptForItem(const char*, const char*, char**, const char*) {
  return nullptr;
}
ORVEX_WEAK int ConsoleUI::WaitForEnter(const char*) { return 0; }
ORVEX_WEAK int ConsoleUI::PromptForUsernamePassword(char**, char**, const char*) { return -1; }
ORVEX_WEAK int ConsoleUI::SetEchoOff() { return -1; }
ORVEX_WEAK int ConsoleUI::SetEchoOn() { return -1; }
ORVEX_WEAK void ServerInstaller::GenerateRandomPasswords() {}
ORVEX_WEAK int ServerInstaller::UpdatePasswordDatabases() { return -1; }
ORVEX_WEAK int ServerInstaller::CreateConfigFile(const char*) { return -1; }
ORVEX_WEAK int ServerInstaller::BackupOldFiles() { return -1; }
ORVEX_WEAK int ServerInstaller::BackupIfPresent(const char*) { return -1; }
#undef ORVEX_WEAK

#endif  // TESTS_INSTALLER_PENDINGSTUBS_H_
