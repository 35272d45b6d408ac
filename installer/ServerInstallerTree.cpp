#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"
#include "installer/ExtendedAttributes.h"
#include "installer/ServerInstaller.h"
#include "sys/Descriptor.h"
#include "sys/ShellWord.h"

const char* const ServerInstaller::kPasswordDbDirs[4] = {"users", "guids", "logs", "redirect"};

// The copy lives for the one call: nothing else holds it afterwards.
char* ServerInstaller::ConfigFileTextFor(const char* szInstallDir) {
  char* szSaved = m_szInstallPath;
  m_szInstallPath = NewText("%s", szInstallDir);
  char* szText = GetConfigFileText();
  delete[] m_szInstallPath;
  m_szInstallPath = szSaved;
  return szText;
}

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

// The most the tree operations grant: whatever the umask, an installed file
// is not writable, nor a directory changeable, by anybody but its owner.
const mode_t kFileMode = 0644;
const mode_t kDirMode = 0755;

mode_t CurrentUmask() {
  mode_t nMask = umask(0);
  umask(nMask);
  return nMask;
}

// The mode, owner and group a new file at szFile takes: those of the
// regular file standing there (an administrator's choice, less write
// permission for others), else kFileMode less the umask and no owner of its
// own (nUid and nGid -1). A link at szFile counts as no file: it is replaced.
void ModeFor(const char* szFile, mode_t& nMode, uid_t& nUid, gid_t& nGid) {
  struct stat st;
  if (lstat(szFile, &st) == 0 && S_ISREG(st.st_mode)) {
    nMode = st.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
    nUid = st.st_uid;
    nGid = st.st_gid;
    return;
  }
  nMode = kFileMode & ~CurrentUmask();
  nUid = static_cast<uid_t>(-1);
  nGid = static_cast<gid_t>(-1);
}

// Gives fd the owner and group as far as the process may: root gives both,
// another user a group of its own; what is not permitted stays as created.
void GiveOwner(int fd, uid_t nUid, gid_t nGid) {
  if (fchown(fd, nUid, nGid) != 0 && fchown(fd, static_cast<uid_t>(-1), nGid) != 0) {
    // Neither is permitted: the file stays the process's own.
  }
}

// The extended attributes of the regular file at szFile, when there is one,
// onto fd; what cannot be carried over is named in *pSkipped.
void CarryAttributes(const char* szFile, int fd, std::vector<std::string>* pSkipped) {
  int fdOld = open(szFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fdOld < 0) {
    if (errno != ENOENT && errno != ELOOP)
      pSkipped->push_back(std::string("all (") + strerror(errno) + ")");
    return;
  }
  struct stat st;
  if (fstat(fdOld, &st) == 0 && S_ISREG(st.st_mode) &&
      ExtendedAttributes::Copy(fdOld, fd, pSkipped) != 0) {
    pSkipped->push_back(std::string("all (") + strerror(errno) + ")");
  }
  close(fdOld);
}

// Puts szText into szFile by way of a new file beside it, which is renamed
// over szFile once it is complete and has its final mode (ModeFor): a reader
// sees the old file or the new one, never a part of either, and a link
// standing at szFile is replaced rather than written through. Returns 0, or
// -1 with errno set and nothing left behind; bCreated tells whether the new
// file could be created at all. The replaced file's extended attributes (its
// ACLs among them) are carried over; those that cannot be set are appended
// to *pSkipped.
int ReplaceFile(const char* szFile, const char* szText, int& bCreated,
                std::vector<std::string>* pSkipped) {
  mode_t nMode;
  uid_t nUid;
  gid_t nGid;
  ModeFor(szFile, nMode, nUid, nGid);
  std::string sTemp = std::string(szFile) + ".XXXXXX";
  // Created exclusively (never through a link) and readable by the owner
  // alone until the text, the owner and the mode are in.
  int fd = mkostemp(&sTemp[0], O_CLOEXEC);
  bCreated = fd >= 0;
  if (fd < 0) return -1;
  int nResult = Descriptor::WriteAll(fd, szText, strlen(szText));
  // The owner before the mode: a change of owner may clear mode bits.
  if (nResult == 0) GiveOwner(fd, nUid, nGid);
  if (nResult == 0) nResult = fchmod(fd, nMode);
  if (nResult == 0) CarryAttributes(szFile, fd, pSkipped);
  if (nResult == 0) nResult = fsync(fd);
  int nErr = errno;
  if (close(fd) != 0 && nResult == 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult == 0 && rename(sTemp.c_str(), szFile) != 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult != 0) {
    unlink(sTemp.c_str());
    errno = nErr;
  }
  return nResult;
}

// EnterDir for the install directory szInstallPath names (a relative one
// lies in the directory the package was started from).
int EnterInstallDir(const char* szInstallPath, int bShow, ConsoleUI* pUI) {
  char* szDir = ServerInstaller::InstallDirFor(szInstallPath);
  int fdBack = EnterDir(szDir, bShow, pUI);
  delete[] szDir;
  return fdBack;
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

void ServerInstaller::BackupOldFiles() {
  m_nTreeResult = -1;
  int fdBack = EnterInstallDir(m_szInstallPath, !m_bSilent, m_pConsoleUI);
  if (fdBack < 0) return;
  const char* const names[] = {"Bin", "Plugins", "Lib", m_szConfigFile, m_szDefaultConfigFile};
  int nResult = 0;
  for (const char* szName : names) {
    if (szName == nullptr) continue;
    // An absent entry has nothing to keep; one that is there and stays
    // where it is would be overwritten by the new installation.
    struct stat st;
    int bPresent = lstat(szName, &st) == 0;
    if (BackupIfPresent(szName) != 0 && bPresent) {
      int nErr = errno;
      if (!m_bSilent && m_pConsoleUI != nullptr) {
        m_pConsoleUI->ShowErrorMessage("Error moving %s aside to %s.old (%s)\n", szName, szName,
                                       strerror(nErr));
      }
      nResult = -1;
    }
  }
  LeaveDir(fdBack);
  m_nTreeResult = nResult;
}

void ServerInstaller::CreateConfigFile(const char* szFile) {
  m_nTreeResult = -1;
  if (szFile == nullptr) return;
  int fdBack = EnterInstallDir(m_szInstallPath, !m_bSilent, m_pConsoleUI);
  if (fdBack < 0) return;

  char* szText = GetConfigFileText();
  int nResult = -1;
  if (szText == nullptr) {
    if (m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage("Error creating %s (no text for the config file)\n", szFile);
    }
  } else {
    int bCreated = 0;
    std::vector<std::string> skipped;
    nResult = ReplaceFile(szFile, szText, bCreated, &skipped);
    if (nResult != 0 && m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage(
          bCreated ? "Error writing %s (%s)\n" : "Error creating %s (%s)\n", szFile,
          strerror(errno));
    }
    for (size_t i = 0; nResult == 0 && m_pConsoleUI != nullptr && i < skipped.size(); ++i) {
      m_pConsoleUI->ShowErrorMessage(
          "Warning: the extended attribute %s of %s was not carried over to the new file\n",
          skipped[i].c_str(), szFile);
    }
  }

  LeaveDir(fdBack);
  delete[] szText;
  m_nTreeResult = nResult;
}

void ServerInstaller::UpdatePasswordDatabases() {
  m_nTreeResult = -1;
  if (m_szAdminUserID == nullptr || m_szAdminPassword == nullptr) {
    if (m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage(
          "Error creating the administrator password file (no administrator %s set)\n",
          m_szAdminUserID == nullptr ? "user name" : "password");
    }
    return;
  }
  if (!PasswordTool::UserNameIsOK(m_szAdminUserID)) {
    if (m_pConsoleUI != nullptr) {
      m_pConsoleUI->ShowErrorMessage(
          "Error creating the administrator password file (the user name \"%s\" cannot name a "
          "file)\n",
          m_szAdminUserID);
    }
    return;
  }
  int fdBack = EnterInstallDir(m_szInstallPath, 1, m_pConsoleUI);
  if (fdBack < 0) return;

  for (const char* szSub : kPasswordDbDirs)
    mkdir((std::string("adm_b_db/") + szSub).c_str(), kDirMode);

  // The entry is the digest in the administrator's realm, so the password
  // itself is not kept on disk; without a realm there is nothing to digest
  // with and the password is stored as given.
  m_nTreeResult = PasswordTool::AddPasswordFileEntry("adm_b_db", m_szAdminUserID, m_szAdminPassword,
                                                     m_szAdminRealm);
  LeaveDir(fdBack);
}

void ServerInstaller::GenerateRandomPasswords() {
  if (m_szAdminPassword == nullptr) m_szAdminPassword = PasswordTool::GenerateRandomPassword();
  if (m_szEncoderPassword == nullptr) m_szEncoderPassword = PasswordTool::GenerateRandomPassword();
  if (m_szMonitorPassword == nullptr) m_szMonitorPassword = PasswordTool::GenerateRandomPassword();
}
