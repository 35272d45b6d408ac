#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/Descriptor.h"
#include "common/ShellWord.h"
#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"
#include "installer/ServerInstaller.h"

namespace {

// Makes szDir the current directory for the time of an operation. The
// directory left behind is held open rather than by its path, so that the way
// back works whatever that path's length. Returns the descriptor of the old
// directory, or -1 (with a message when bShow) when either step failed; the
// current directory is then unchanged.
int EnterDir(const char* szDir, int bShow, ConsoleUI* pUI) {
  int fdBack = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fdBack < 0) {
    if (bShow && pUI != nullptr) {
      pUI->ShowErrorMessage("Error accessing the current directory (%s)\n", strerror(errno));
    }
    return -1;
  }
  if (chdir(szDir != nullptr ? szDir : "") != 0) {
    int nErr = errno;
    if (bShow && pUI != nullptr) {
      pUI->ShowErrorMessage("Error accessing directory %s (%s)\n", szDir != nullptr ? szDir : "",
                            strerror(nErr));
    }
    close(fdBack);
    return -1;
  }
  return fdBack;
}

// Back to the directory EnterDir left; a failure here is not reported.
void LeaveDir(int fdBack) {
  if (fchdir(fdBack) != 0) {
    // Nowhere better to go: the old directory has become unreachable.
  }
  close(fdBack);
}

}  // namespace

// The old name goes to the shell quoted, after "--", so that blanks, shell
// characters or a leading '-' in it remove exactly that one entry.
int ServerInstaller::BackupIfPresent(const char* szName) {
  if (szName == nullptr || szName[0] == '\0') return -1;
  const std::string strOld = std::string(szName) + ".old";
  const std::string strCmd = "rm -rf -- " + ShellWord::Quote(strOld) + " 2>/dev/null";
  System(strCmd.c_str());
  return rename(szName, strOld.c_str()) == 0 ? 0 : -1;
}

int ServerInstaller::BackupOldFiles() {
  int fdBack = EnterDir(m_szInstallPath, !m_bSilent, m_pConsoleUI);
  if (fdBack < 0) return -1;
  const char* const names[] = {"Bin", "Plugins", "Lib", m_szConfigFile, m_szDefaultConfigFile};
  for (const char* szName : names) {
    if (szName != nullptr) BackupIfPresent(szName);
  }
  LeaveDir(fdBack);
  return 0;
}

int ServerInstaller::CreateConfigFile(const char* szFile) {
  if (szFile == nullptr) return -1;
  int fdBack = EnterDir(m_szInstallPath, !m_bSilent, m_pConsoleUI);
  if (fdBack < 0) return -1;

  char* szText = GetConfigFileText();
  int nResult = -1;
  if (szText == nullptr) {
    if (m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage("Error creating %s (no text for the config file)\n", szFile);
    }
  } else {
    int fd = open(szFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (m_pConsoleUI != nullptr) {
        m_pConsoleUI->ShowErrorMessage("Error creating %s (%s)\n", szFile, strerror(errno));
      }
    } else {
      // A config file cut short must not pass for a written one.
      nResult = Descriptor::WriteAll(fd, szText, strlen(szText));
      int nErr = errno;
      if (close(fd) != 0 && nResult == 0) {
        nErr = errno;
        nResult = -1;
      }
      if (nResult != 0 && m_pConsoleUI != nullptr) {
        m_pConsoleUI->ShowErrorMessage("Error writing %s (%s)\n", szFile, strerror(nErr));
      }
    }
  }

  LeaveDir(fdBack);
  delete[] szText;
  return nResult;
}

int ServerInstaller::UpdatePasswordDatabases() {
  if (m_szAdminUserID == nullptr || m_szAdminPassword == nullptr) {
    if (m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage(
          "Error creating the administrator password file (no administrator %s set)\n",
          m_szAdminUserID == nullptr ? "user name" : "password");
    }
    return -1;
  }
  int fdBack = EnterDir(m_szInstallPath, 1, m_pConsoleUI);
  if (fdBack < 0) return -1;

  const char* const dirs[] = {"adm_b_db/users", "adm_b_db/guids", "adm_b_db/logs",
                              "adm_b_db/redirect"};
  for (const char* szDir : dirs) mkdir(szDir, 0755);

  // The entry is the digest in the administrator's realm, so the password
  // itself is not kept on disk; without a realm there is nothing to digest
  // with and the password is stored as given.
  int nResult = PasswordTool::AddPasswordFileEntry("adm_b_db", m_szAdminUserID, m_szAdminPassword,
                                                   m_szAdminRealm);
  LeaveDir(fdBack);
  return nResult;
}

void ServerInstaller::GenerateRandomPasswords() {
  if (m_szAdminPassword == nullptr) m_szAdminPassword = PasswordTool::GenerateRandomPassword();
  if (m_szEncoderPassword == nullptr) m_szEncoderPassword = PasswordTool::GenerateRandomPassword();
  if (m_szMonitorPassword == nullptr) m_szMonitorPassword = PasswordTool::GenerateRandomPassword();
}
