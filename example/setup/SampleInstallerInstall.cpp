// The checks that come before any change on disk, and the install itself.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/ShellWord.h"
#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"
#include "example/setup/SampleInstaller.h"
#include "example/setup/SampleSignals.h"
#include "version/ServerVersion.h"

namespace {

const char kGeneratedFile[] = "generated-passwords.txt";
// The framework builds its clean-up commands in 4,096 bytes.
const size_t kMaxInstallPath = 2048;

// Whether szPath (canonical) is szDir (canonical) or lies below it.
bool IsInside(const std::string& path, const std::string& dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

// szPath with every existing leading part resolved (symbolic links, "..").
std::string Canonical(const std::string& path) {
  std::string head = path;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf) != nullptr) {
      std::string s(buf);
      if (!tail.empty()) s += (s == "/" ? "" : "/") + tail;
      return s;
    }
    size_t n = head.find_last_of('/');
    if (n == std::string::npos || head.empty()) return path;
    std::string part = head.substr(n + 1);
    tail = tail.empty() ? part : part + "/" + tail;
    head = n == 0 ? "/" : head.substr(0, n);
  }
}

// mkdir -p with mode 0755 for the missing parts. 0, or -1 with errno.
int MakeDirs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  size_t n = path.find_last_of('/');
  if (n != std::string::npos && n > 0 && MakeDirs(path.substr(0, n)) != 0) return -1;
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

}  // namespace

int SampleInstaller::UserNameUsable(const char* szUser) {
  return PasswordTool::UserNameIsOK(szUser) && strpbrk(szUser, "\r\n") == nullptr;
}

int SampleInstaller::InstallDirUsable(char* szWhy, int nWhy) {
  if (m_szInstallPath == nullptr || m_szInstallPath[0] == '\0') {
    snprintf(szWhy, nWhy, "no install directory was given");
    return 0;
  }
  std::string path(m_szInstallPath);
  if (path.size() > kMaxInstallPath) {
    snprintf(szWhy, nWhy, "its path is longer than %zu characters", kMaxInstallPath);
    return 0;
  }
  if (path.find_first_of("\r\n") != std::string::npos) {
    snprintf(szWhy, nWhy, "its path holds a line break");
    return 0;
  }
  if (IsInside(Canonical(path), Canonical(m_szWorkDir))) {
    snprintf(szWhy, nWhy,
             "it lies inside the installer's work directory, which is removed at "
             "the end");
    return 0;
  }
  // The directory itself, or the nearest existing directory above it that
  // the install would create it in, must be writable.
  std::string probe = path;
  for (;;) {
    struct stat st;
    if (stat(probe.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        snprintf(szWhy, nWhy, "%s is not a directory", probe.c_str());
        return 0;
      }
      if (access(probe.c_str(), W_OK | X_OK) != 0) {
        snprintf(szWhy, nWhy, "%s is not writable (%s)", probe.c_str(), strerror(errno));
        return 0;
      }
      return 1;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      snprintf(szWhy, nWhy, "%s cannot be examined (%s)", probe.c_str(), strerror(errno));
      return 0;
    }
    size_t n = probe.find_last_of('/');
    if (n == std::string::npos) return 0;
    probe = n == 0 ? "/" : probe.substr(0, n);
  }
}

int SampleInstaller::PortUsable(int nIndex, int nPort, char* szWhy, int nWhy) {
  const char* szHolder = nullptr;
  if (nPort < 1 || nPort > 65535) {
    snprintf(szWhy, nWhy, "%d is not a port number from 1 to 65535", nPort);
    return 0;
  }
  if (CheckDupePort(nPort, nIndex, szHolder)) {
    snprintf(szWhy, nWhy, "it is already given to the %s service",
             szHolder != nullptr ? szHolder : "another");
    return 0;
  }
  if (PortInUse(nPort)) {
    snprintf(szWhy, nWhy, "another program on this machine is using it");
    return 0;
  }
  return 1;
}

int SampleInstaller::CheckNonInteractive() {
  ConsoleUI* ui = m_pConsoleUI;
  if (!m_bAcceptedEULA) {
    ui->ShowErrorMessage(
        "ERROR: a non-interactive install needs the licence agreement accepted "
        "on the command line (-s 4838 or -p 4838).\n");
    return -1;
  }
  char szWhy[512];
  if (!InstallDirUsable(szWhy, sizeof szWhy)) {
    ui->ShowErrorMessage("ERROR: cannot install into \"%s\": %s.\n",
                         m_szInstallPath != nullptr ? m_szInstallPath : "", szWhy);
    return -1;
  }
  const char* users[][2] = {{"administrator", m_szAdminUserID}, {"encoder", m_szEncoderUserID}};
  for (const auto& u : users) {
    if (!UserNameUsable(u[1])) {
      ui->ShowErrorMessage("ERROR: the %s user name \"%s\" cannot be used.\n", u[0],
                           u[1] != nullptr ? u[1] : "");
      return -1;
    }
  }
  for (int i = 0; i < m_nPorts; ++i) {
    if (!PortUsable(i, m_pPorts[i].nPort, szWhy, sizeof szWhy)) {
      ui->ShowErrorMessage("ERROR: the %s port %d cannot be used: %s.\n", m_pPorts[i].szName,
                           m_pPorts[i].nPort, szWhy);
      return -1;
    }
    SetInstPort(i, m_pPorts[i].nPort);
  }
  return 0;
}

int SampleInstaller::Install() {
  ConsoleUI* ui = m_pConsoleUI;
  struct stat st;
  std::string dir(m_szInstallPath);
  int bEarlier = stat((dir + "/Bin").c_str(), &st) == 0 ||
                 stat((dir + "/" + m_szConfigFile).c_str(), &st) == 0;
  if (MakeDirs(m_szInstallPath) != 0) {
    ui->ShowErrorMessage("ERROR: cannot create the install directory %s (%s)\n", m_szInstallPath,
                         strerror(errno));
    return -1;
  }
  // Only an earlier installation is backed up: the backup step also removes
  // old backups, which must not happen for nothing.
  if (bEarlier && m_bBackupOldFiles) {
    if (!m_bSilent) ui->ShowMessage("Keeping the files of the earlier installation as *.old\n");
    if (BackupOldFiles() != 0) {
      ui->ShowErrorMessage("ERROR: cannot back up the earlier installation in %s\n",
                           m_szInstallPath);
      return -1;
    }
  }
  // An earlier passwords file no longer tells the truth, whatever this run
  // writes.
  if (RetireGeneratedPasswords() != 0) return -1;
  if (CopyPayload() != 0) return -1;
  if (CreateConfigFile(m_szConfigFile) != 0) {
    ui->ShowErrorMessage("ERROR: cannot write the server configuration %s/%s\n", m_szInstallPath,
                         m_szConfigFile);
    return -1;
  }

  m_bGeneratedAdmin = m_szAdminPassword == nullptr;
  m_bGeneratedEncoder = m_szEncoderPassword == nullptr;
  m_bGeneratedMonitor = m_szMonitorPassword == nullptr;
  GenerateRandomPasswords();
  if (UpdatePasswordDatabases() != 0) {
    ui->ShowErrorMessage("ERROR: cannot write the administrator's password file in %s/adm_b_db\n",
                         m_szInstallPath);
    return -1;
  }
  if (WriteOtherCredentials() != 0) return -1;
  if (m_bNonInteractive && WriteGeneratedPasswords() != 0) return -1;
  return 0;
}

int SampleInstaller::CopyPayload() {
  ConsoleUI* ui = m_pConsoleUI;
  std::string setupCopy = std::string(m_szInstallPath) + "/Bin/setup";
  SampleSignals::SetSecondPath(setupCopy.c_str());
  m_bPayloadCopied = 1;
  if (!m_bSilent) {
    ui->ShowMessage("Copying files to %s...", m_szInstallPath);
    ui->FlushOutput();
    ui->StartPrintingDots();
  }
  // "./." copies what the work directory holds, not the directory itself.
  std::string cmd = "cp -R -P ./. " + ShellWord::Quote(m_szInstallPath);
  int nStatus = System(cmd.c_str());
  if (!m_bSilent) {
    ui->StopPrintingDots();
    ui->ShowMessage("\n");
  }
  if (nStatus != 0) {
    ui->ShowErrorMessage("ERROR: copying the files to %s failed\n", m_szInstallPath);
    return -1;
  }
  return 0;
}

int SampleInstaller::WriteOtherCredentials() {
  struct Store {
    const char* szDb;
    const char* szUser;
    const char* szPassword;
    const char* szRealm;
  };
  const Store stores[] = {
      {"enc_b_db", m_szEncoderUserID, m_szEncoderPassword, m_szEncoderRealm},
      {"mon_b_db", m_szMonitorUserID, m_szMonitorPassword, m_szMonitorRealm},
  };
  for (const Store& s : stores) {
    std::string db = std::string(m_szInstallPath) + "/" + s.szDb;
    std::string users = db + "/users";
    if ((mkdir(db.c_str(), 0700) != 0 && errno != EEXIST) ||
        (mkdir(users.c_str(), 0700) != 0 && errno != EEXIST)) {
      m_pConsoleUI->ShowErrorMessage("ERROR: cannot create %s (%s)\n", users.c_str(),
                                     strerror(errno));
      return -1;
    }
    if (PasswordTool::AddPasswordFileEntry(db.c_str(), s.szUser, s.szPassword, s.szRealm) != 0) {
      m_pConsoleUI->ShowErrorMessage("ERROR: cannot write the password file %s/%s\n", users.c_str(),
                                     s.szUser);
      return -1;
    }
  }
  return 0;
}

int SampleInstaller::RetireGeneratedPasswords() {
  std::string path = std::string(m_szInstallPath) + "/" + kGeneratedFile;
  std::string old = path + ".old";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  // The passwords of the earlier installation stay readable beside the
  // other backups; without backups they are out of date and go.
  int nMoved = m_bBackupOldFiles ? (unlink(old.c_str()), rename(path.c_str(), old.c_str()))
                                 : unlink(path.c_str());
  if (nMoved != 0) {
    m_pConsoleUI->ShowErrorMessage("ERROR: cannot move the earlier %s aside (%s)\n", path.c_str(),
                                   strerror(errno));
    return -1;
  }
  return 0;
}

int SampleInstaller::WriteGeneratedPasswords() {
  std::string text;
  if (m_bGeneratedAdmin) text += std::string("AdminPassword=") + m_szAdminPassword + "\n";
  if (m_bGeneratedEncoder) text += std::string("EncoderPassword=") + m_szEncoderPassword + "\n";
  if (m_bGeneratedMonitor) text += std::string("MonitorPassword=") + m_szMonitorPassword + "\n";
  if (text.empty()) return 0;

  std::string path = std::string(m_szInstallPath) + "/" + kGeneratedFile;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    m_pConsoleUI->ShowErrorMessage("ERROR: cannot create %s (%s)\n", path.c_str(), strerror(errno));
    return -1;
  }
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  int nError = n > 0 ? errno : 0;
  if (close(fd) != 0 && nError == 0) nError = errno;
  if (nError != 0) {
    m_pConsoleUI->ShowErrorMessage("ERROR: cannot write %s (%s)\n", path.c_str(), strerror(nError));
    unlink(path.c_str());
    return -1;
  }
  if (!m_bSilent) {
    m_pConsoleUI->ShowMessage("The generated passwords are in %s (readable only by you).\n",
                              path.c_str());
  }
  return 0;
}

void SampleInstaller::ShowGeneratedPasswords() {
  if (!m_bGeneratedAdmin && !m_bGeneratedEncoder && !m_bGeneratedMonitor) return;
  ConsoleUI* ui = m_pConsoleUI;
  ui->ShowMessage(
      "\nPasswords were generated for these accounts; they are shown only now\n"
      "and stored nowhere in the clear, so note them:\n");
  if (m_bGeneratedAdmin) {
    ui->ShowMessage("  Administrator %-10s %s\n", m_szAdminUserID, m_szAdminPassword);
  }
  if (m_bGeneratedEncoder) {
    ui->ShowMessage("  Encoder       %-10s %s\n", m_szEncoderUserID, m_szEncoderPassword);
  }
  if (m_bGeneratedMonitor) {
    ui->ShowMessage("  Monitor       %-10s %s\n", m_szMonitorUserID, m_szMonitorPassword);
  }
}

void SampleInstaller::ShowFinish() {
  m_pConsoleUI->ShowMessage(
      "\n%s is installed in %s.\n"
      "Start it with:         %s/Bin/%s\n"
      "Administration page:   http://127.0.0.1:%d/ (user %s)\n",
      ServerVersion::FullProductName(), m_szInstallPath, m_szInstallPath,
      ServerVersion::ExecutableName(), m_pPorts[kAdminPort].nPort, m_szAdminUserID);
}
