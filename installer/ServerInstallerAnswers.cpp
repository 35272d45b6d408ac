// The answers of an interactive run written as an installer config file,
// and the chosen settings under the same keys.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/ConsoleUI.h"
#include "installer/ServerInstaller.h"

namespace {

const char* const kFrameworkPortKeys[] = {"MonitorPort", "RTSPPort", "HTTPPort", "AdminPort"};

// Why the config file's reader would not give szValue back from a
// "Key=Value" line, or null when it would.
const char* UnreadableValue(const std::string& szValue) {
  if (szValue.empty()) return "it is empty";
  char c = szValue[0];
  if (c == ' ' || c == '\t' || c == '=') return "it begins with a blank, a tab or '='";
  if (isspace(static_cast<unsigned char>(szValue.back()))) return "it ends with white space";
  if (szValue.find_first_of("\r\n") != std::string::npos) return "it holds a line break";
  return nullptr;
}

// Writes all of the text to fd; 0, or -1 with errno set.
int WriteAll(int fd, const std::string& szText) {
  size_t nDone = 0;
  while (nDone < szText.size()) {
    ssize_t n = write(fd, szText.data() + nDone, szText.size() - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    nDone += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

void ServerInstaller::SaveOwnAnswers() {}

const char* ServerInstaller::SaveAnswersFile() const {
  return m_szSaveAnswersFile.empty() ? nullptr : m_szSaveAnswersFile.c_str();
}

void ServerInstaller::NoteAnswer(const char* szKey, const char* szValue) {
  if (m_szSaveAnswersFile.empty() || szKey == nullptr || szValue == nullptr) return;
  for (auto& answer : m_answers) {
    if (strcasecmp(answer.first.c_str(), szKey) == 0) {
      answer.second = szValue;
      return;
    }
  }
  m_answers.emplace_back(szKey, szValue);
}

const char* ServerInstaller::PortAnswerKey(int nIndex) const {
  if (nIndex < 0 || nIndex >= m_nPorts) return nullptr;
  if (!m_services.empty()) {
    return static_cast<size_t>(nIndex) < m_services.size()
               ? m_services[static_cast<size_t>(nIndex)].szCfgKey.c_str()
               : nullptr;
  }
  return nIndex < kFirstCustomPort ? kFrameworkPortKeys[nIndex] : nullptr;
}

std::vector<std::pair<std::string, std::string>> ServerInstaller::ChosenSettings() const {
  std::vector<std::pair<std::string, std::string>> settings;
  auto text = [&](const char* szKey, const char* szValue) {
    if (szValue != nullptr && szValue[0] != '\0') settings.emplace_back(szKey, szValue);
  };
  auto flag = [&](const char* szKey, int bValue) {
    settings.emplace_back(szKey, std::to_string(bValue));
  };
  text("AdminUserID", m_szAdminUserID);
  text("AdminRealm", m_szAdminRealm);
  text("EncoderUserID", m_szEncoderUserID);
  text("EncoderRealm", m_szEncoderRealm);
  text("ContentRealm", m_szContentRealm);
  // The entry's name rather than PortAnswerKey: the installer's own entries
  // from kFirstCustomPort on have no key of the framework's.
  for (int i = 0; m_pPorts != nullptr && i < m_nPorts; ++i) {
    const std::string key =
        static_cast<size_t>(i) < m_services.size()
            ? m_services[static_cast<size_t>(i)].szCfgKey
            : std::string(m_pPorts[i].szName != nullptr ? m_pPorts[i].szName : "") + "Port";
    if (key != "Port") settings.emplace_back(key, std::to_string(m_pPorts[i].nPort));
  }
  text("LoggingStyle", m_szLoggingStyle);
  flag("BackupOldFiles", m_bBackupOldFiles);
  flag("SilentInstall", m_bSilent);
  flag("NonInteractiveInstall", m_bNonInteractive);
  flag("DebugInstall", m_bDebug);
  return settings;
}

int ServerInstaller::SaveAnswers() {
  if (m_szSaveAnswersFile.empty()) return 0;
  SaveOwnAnswers();
  const char* szFile = m_szSaveAnswersFile.c_str();

  std::string szText = "# Answers of an interactive install; give them to another with -cfg.\n";
  for (const auto& answer : m_answers) {
    const char* szWhy = UnreadableValue(answer.second);
    if (szWhy != nullptr) {
      // The value itself may be a password: it is not shown.
      if (m_pConsoleUI != nullptr) {
        m_pConsoleUI->ShowErrorMessage(
            "ERROR: the answer for %s cannot be saved in the answer file %s: %s.\n",
            answer.first.c_str(), szFile, szWhy);
      }
      return -1;
    }
    szText += answer.first + "=" + answer.second + "\n";
  }

  // The name was typed in the directory above the work directory.
  std::string szPath = szFile[0] == '/' ? std::string(szFile) : "../" + m_szSaveAnswersFile;
  int fd = open(szPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int nErr = errno;
  bool bMade = fd >= 0;
  // The umask may only take bits away; the mode is set all the same.
  bool bDone = bMade && fchmod(fd, 0600) == 0 && WriteAll(fd, szText) == 0 && fsync(fd) == 0;
  if (bMade && !bDone) nErr = errno;
  if (bMade && close(fd) != 0 && bDone) {
    bDone = false;
    nErr = errno;
  }
  if (!bDone) {
    if (bMade) unlink(szPath.c_str());
    if (m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage("ERROR: cannot %s the answer file %s (%s)\n",
                                     bMade ? "write" : "create", szFile, strerror(nErr));
    }
    return -1;
  }
  if (m_bSilent == 0 && m_pConsoleUI != nullptr) {
    m_pConsoleUI->ShowMessage("The answers were saved in %s (mode 0600).\n", szFile);
  }
  return 0;
}
