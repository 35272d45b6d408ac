// The staging of a staged install: the payload copy, the config file, the
// accounts, the installer's own files, the checks and the plan of the swap.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"
#include "installer/InstallSignals.h"
#include "installer/InstallTransaction.h"
#include "installer/ServerInstaller.h"
#include "installer/StagedInstall.h"
#include "sys/Descriptor.h"
#include "sys/Subprocess.h"

namespace {

// The check's lines, each indented, for an error message.
std::string Indented(const std::string& szText) {
  std::string s;
  size_t nPos = 0;
  while (nPos < szText.size()) {
    size_t nEnd = szText.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = szText.size();
    s += "  " + szText.substr(nPos, nEnd - nPos) + "\n";
    nPos = nEnd + 1;
  }
  return s;
}

// A small file's text ("" when it cannot be read).
void ReadText(const std::string& szPath, std::string* pText) {
  pText->clear();
  int fd = open(szPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) pText->append(buf, static_cast<size_t>(n));
  close(fd);
}

// The search resumes behind the text just inserted, so a szTo that itself contains szFrom is not
// expanded again. szFrom must not be empty: find would match at every position and the loop would
// not end.
void ReplaceAll(std::string* pText, const std::string& szFrom, const std::string& szTo) {
  for (size_t n = pText->find(szFrom); n != std::string::npos;
       n = pText->find(szFrom, n + szTo.size())) {
    pText->replace(n, szFrom.size(), szTo);
  }
}

}  // namespace

int StagedInstall::WriteNewFile(const std::string& szPath, const std::string& szText, int nMode) {
  // O_EXCL makes an existing entry of that name, a link included, fail with EEXIST. The unlink
  // below can therefore only concern a file that this call created.
  int fd = open(szPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
  if (fd < 0) return -1;
  int nResult = Descriptor::WriteAll(fd, szText.data(), szText.size());
  // Saved because close and unlink may overwrite errno before the caller reads it.
  int nErr = errno;
  // A close can report a write error that came late. It counts only when the writing itself
  // succeeded, so the first error is the one returned.
  if (close(fd) != 0 && nResult == 0) {
    nErr = errno;
    nResult = -1;
  }
  if (nResult != 0) unlink(szPath.c_str());
  errno = nErr;
  return nResult;
}

std::vector<StagedInstall::Account> StagedInstall::Accounts() {
  std::vector<Account> accounts;
  const ServerInstaller* in = m_pInstaller;
  if (in->AdminUserID() != nullptr && in->AdminPassword() != nullptr) {
    accounts.push_back({"adm_b_db", in->AdminUserID(), in->AdminPassword(),
                        in->AdminRealm() != nullptr ? in->AdminRealm() : ""});
  }
  return accounts;
}

int StagedInstall::CheckTree(const std::string& szTree, const std::string& szConfig,
                             std::string* pOutput) {
  if (m_checkArgv.empty()) return 0;
  std::vector<std::string> argv = m_checkArgv;
  if (argv[0].find('/') != std::string::npos && argv[0][0] != '/') argv[0] = szTree + "/" + argv[0];
  for (std::string& arg : argv) {
    ReplaceAll(&arg, "{config}", szConfig);
    ReplaceAll(&arg, "{tree}", szTree);
    // Until a first install is swapped in, its data is in the staged tree.
    ReplaceAll(&arg, "{dir}", m_bDataKept || m_dataEntries.empty() ? m_szDir : szTree);
  }
  std::string out;
  int nStatus = Subprocess::Run(argv, &out);
  if (nStatus == 0) {
    *pOutput = out;
    return 0;
  }
  // An interrupt held back ended the check: the interrupt's own message
  // says what happened, the check did not fail.
  if (InstallSignals::Pending()) return -1;
  const int nErr = errno;
  ConsoleUI* ui = m_pInstaller->Console();
  ui->ShowErrorMessage("ERROR: the new installation does not pass its own check:\n%s",
                       Indented(out).c_str());
  if (nStatus < 0) {
    ui->ShowErrorMessage("  (%s cannot be started: %s)\n", argv[0].c_str(), strerror(nErr));
  } else if (nStatus > 128) {
    ui->ShowErrorMessage("  (%s was ended by signal %d)\n", argv[0].c_str(), nStatus - 128);
  } else {
    ui->ShowErrorMessage("  (%s ended with status %d)\n", argv[0].c_str(), nStatus);
  }
  return -1;
}

int StagedInstall::CopyPayload(const std::string& szTree) {
  ServerInstaller* in = m_pInstaller;
  ConsoleUI* ui = in->Console();
  if (!in->IsSilent()) {
    ui->ShowMessage("Copying files to %s...", m_szDir.c_str());
    ui->FlushOutput();
    ui->StartPrintingDots();
  }
  // "./." copies what the work directory holds, not the directory itself.
  int nStatus = Subprocess::Run({"cp", "-R", "-P", "./.", szTree}, nullptr);
  if (!in->IsSilent()) {
    ui->StopPrintingDots();
    ui->ShowMessage("\n");
  }
  if (nStatus != 0) {
    ui->ShowErrorMessage("ERROR: copying the files to %s failed\n", m_szDir.c_str());
    return -1;
  }
  // The second stage runs from the work directory only.
  if (unlink((szTree + "/Bin/setup").c_str()) != 0 && errno != ENOENT) {
    ui->ShowErrorMessage("ERROR: cannot remove %s/Bin/setup (%s)\n", szTree.c_str(),
                         strerror(errno));
    return -1;
  }
  return 0;
}

int StagedInstall::WriteAccounts(const std::string& szTree) {
  ConsoleUI* ui = m_pInstaller->Console();
  for (const Account& a : m_accounts) {
    const std::string db = szTree + "/" + a.szDb;
    // The entry of the install directory, merged into the stage already.
    const std::string entry = db + "/users/" + a.szUser;
    struct stat st;
    const bool bExists = !a.szUser.empty() && lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (bExists && m_bEarlier && m_bKeepPasswords && IsGenerated(a.szPassword)) continue;
    std::string earlier;
    if (bExists) ReadText(entry, &earlier);
    std::vector<std::string> dirs = {db, db + "/users"};
    if (a.szDb == "adm_b_db") {
      for (const char* szSub : ServerInstaller::kPasswordDbDirs) dirs.push_back(db + "/" + szSub);
    }
    for (const std::string& dir : dirs) {
      if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ui->ShowErrorMessage("ERROR: cannot create %s (%s)\n", dir.c_str(), strerror(errno));
        return -1;
      }
    }
    if (PasswordTool::AddPasswordFileEntry(db.c_str(), a.szUser.c_str(), a.szPassword.c_str(),
                                           a.szRealm.c_str()) != 0) {
      ui->ShowErrorMessage("ERROR: cannot write the password file %s/users/%s (%s)\n", db.c_str(),
                           a.szUser.c_str(), strerror(errno));
      return -1;
    }
    if (bExists && KeepReplacedEntry(szTree, a, earlier) != 0) return -1;
  }
  return 0;
}

// The staged tree is checked on a config of its own that points at the
// staged tree; the real one names the install directory.
int StagedInstall::CheckStaged(InstallTransaction& tx) {
  ServerInstaller* in = m_pInstaller;
  const std::string tree = tx.NewTree();
  char* szText = in->ConfigFileTextFor(tree.c_str());
  const std::string check = tx.StageDir() + "/check.cfg";
  int nWritten = WriteNewFile(check, szText != nullptr ? szText : "", 0600);
  delete[] szText;
  if (nWritten != 0) {
    in->Console()->ShowErrorMessage("ERROR: cannot write %s (%s)\n", check.c_str(),
                                    strerror(errno));
    return -1;
  }
  std::string out;
  return CheckTree(tree, check, &out);
}

int StagedInstall::Stage(InstallTransaction& tx) {
  ServerInstaller* in = m_pInstaller;
  const std::string tree = tx.NewTree();
  LoadEarlierManifest();
  if (CopyPayload(tree) != 0 || LeaveOutData(tree) != 0) return -1;

  // The config file gets the name and the mode of the real one; a relative
  // m_szConfigFile lies in the install directory, which the staged tree
  // stands for.
  const std::string cfg = tree + "/" + in->ConfigFile();
  in->CreateConfigFile(cfg.c_str());
  if (in->LastTreeResult() != 0) {
    in->Console()->ShowErrorMessage("ERROR: cannot write the server configuration %s\n",
                                    cfg.c_str());
    return -1;
  }
  if (KeepEditedConfig(tree) != 0 || CarryConfigAttributes(tree) != 0) return -1;
  // Which passwords the installer set and which were made here: on an
  // upgrade an account that exists keeps its password unless it was set.
  const char* const szBefore[] = {in->AdminPassword(), in->EncoderPassword(),
                                  in->MonitorPassword()};
  in->GenerateRandomPasswords();
  const char* const szAfter[] = {in->AdminPassword(), in->EncoderPassword(), in->MonitorPassword()};
  for (int i = 0; i < 3; ++i) {
    if (szBefore[i] == nullptr && szAfter[i] != nullptr) m_generated.push_back(szAfter[i]);
  }
  m_accounts = Accounts();
  if (MergeInstalledAccounts(tree) != 0 || WriteAccounts(tree) != 0 ||
      CarryAddedEntries(tree) != 0 || StageFiles(tree) != 0 || WriteManifest(tree) != 0)
    return -1;
  return CheckStaged(tx);
}

int StagedInstall::Plan(InstallTransaction& tx) {
  ServerInstaller* in = m_pInstaller;
  std::vector<std::string> names;
  if (tx.NewEntries("", &names) != 0) return -1;
  std::vector<std::string> backedUp = {"Bin", "Plugins", "Lib", in->ConfigFile(),
                                       in->DefaultConfigFile()};
  for (const auto& extra : m_extraEntries) {
    if (extra.second) backedUp.push_back(extra.first);
  }
  auto backup = [&](const std::string& name) {
    // What could not be carried over waits in the backup, "-nb" or not.
    if (std::find(m_carryFailed.begin(), m_carryFailed.end(), name) != m_carryFailed.end())
      return true;
    return in->BacksUpOldFiles() &&
           std::find(backedUp.begin(), backedUp.end(), name) != backedUp.end();
  };
  auto merged = [&](const std::string& name) {
    return std::any_of(m_accounts.begin(), m_accounts.end(),
                       [&](const Account& a) { return a.szDb == name; });
  };
  for (const std::string& name : names) {
    // The password databases hold more than this installer writes (other
    // users, logs): they are merged, never replaced.
    if (merged(name)) {
      if (tx.Merge(name) != 0) return -1;
    } else {
      tx.Replace(name, backup(name));
    }
  }
  for (const auto& extra : m_extraEntries) tx.Replace(extra.first, backup(extra.first));
  return 0;
}
