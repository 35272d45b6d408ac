// The checks that come before any change on disk: the install directory,
// the ports and every value a login or the server's config will carry.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "console/ConsoleUI.h"
#include "credentials/PasswordTool.h"
#include "example/setup/SampleInstaller.h"
#include "installer/StagedInstall.h"

namespace {

// The framework builds its clean-up commands in 4,096 bytes, and a password
// file's path ("<install>/.orvex-setup/new/enc_b_db/users/<user>" while it
// is staged) must fit in 1,023.
const size_t kMaxInstallPath = 768;
// These limits are compared with strlen results, so they count bytes: a name of 128 bytes passes
// and one of 129 is refused.
const size_t kMaxUserName = 128;
// Also bounds the LoggingStyle in CheckValues.
const size_t kMaxRealm = 256;
const size_t kMaxPassword = 256;

// Whether szPath (canonical) is szDir (canonical) or lies below it.
bool IsInside(const std::string& path, const std::string& dir) {
  // A path shorter than dir fails here too, because compare then sees fewer characters than dir
  // has.
  if (path.compare(0, dir.size(), dir) != 0) return false;
  // The next character decides: with dir "/tmp/work", "/tmp/work/a" is inside but "/tmp/work2" is
  // not. The root needs its own case, because its slash is already part of the prefix and path[1]
  // is the start of a name.
  return path.size() == dir.size() || path[dir.size()] == '/' || dir == "/";
}

// szPath with every existing leading part resolved (symbolic links, "..").
std::string Canonical(const std::string& path) {
  // realpath fails on a path that does not exist yet, so names move from head to tail until it
  // succeeds. For "/srv/link/a/b", where link points to /data and "a" is missing, head shrinks to
  // "/srv/link", tail grows to "a/b" and the result is "/data/a/b".
  std::string head = path;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf) != nullptr) {
      std::string s(buf);
      // A resolved root already ends in a slash; adding another would give "//a" and upset the
      // prefix test in IsInside.
      if (!tail.empty()) s += (s == "/" ? "" : "/") + tail;
      return s;
    }
    size_t n = head.find_last_of('/');
    // A relative path with no existing leading part runs out of slashes and is returned
    // unresolved.
    if (n == std::string::npos || head.empty()) return path;
    std::string part = head.substr(n + 1);
    tail = tail.empty() ? part : part + "/" + tail;
    // A slash at index 0 is the root itself; substr(0, 0) would leave an empty head instead of
    // "/".
    head = n == 0 ? "/" : head.substr(0, n);
  }
}

// Why szText cannot stand in the server's config and a Digest login (a
// quoted string in an HTTP header), or null when it can.
const char* TextProblem(const char* szText, size_t nMax) {
  // Static because the caller reads the text after the return. The next over-long value overwrites
  // it, so show or copy the reason before checking another.
  static char szWhy[64];
  if (strlen(szText) > nMax) {
    snprintf(szWhy, sizeof szWhy, "it is longer than %zu characters", nMax);
    return szWhy;
  }
  for (const char* p = szText; *p != '\0'; ++p) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as a control
    // character; as unsigned it is 195 and passes.
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return "it holds a line break or another control character";
    if (c == '"' || c == '\\') return "it holds a '\"' or a '\\', which a login cannot carry";
  }
  return nullptr;
}

}  // namespace

// Returns null for a usable name, otherwise the reason. The null test comes first because the
// later checks read the text.
const char* SampleInstaller::UserNameProblem(const char* szUser) {
  if (szUser == nullptr || !PasswordTool::UserNameIsOK(szUser))
    return "a user name is not empty, \".\" or \"..\", and holds no '/'";
  return TextProblem(szUser, kMaxUserName);
}

// Returns 1 when usable, or 0 with the reason for the caller's message. The tests on the text
// alone come before those that ask the file system.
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
  // Both sides are resolved, so a symbolic link or ".." that leads into the work directory is
  // noticed even when the install directory does not exist yet.
  if (IsInside(Canonical(path), Canonical(m_szWorkDir))) {
    snprintf(szWhy, nWhy,
             "it lies inside the installer's work directory, which is removed at "
             "the end");
    return 0;
  }
  // The directory itself, or the nearest existing directory above it that
  // the install would create it in, must be writable.
  std::string probe = path;
  // Climbs one name at a time: for "/opt/a/b" with only "/opt" present, it tries "/opt/a/b",
  // "/opt/a" and then judges "/opt".
  for (;;) {
    struct stat st;
    if (stat(probe.c_str(), &st) == 0) {
      // Also reached when a file stands in the middle of the path: "/opt/file/x" fails with
      // ENOTDIR, and the next round finds "/opt/file" itself.
      if (!S_ISDIR(st.st_mode)) {
        snprintf(szWhy, nWhy, "%s is not a directory", probe.c_str());
        return 0;
      }
      // Creating an entry in a directory takes both write and search permission. access tests them
      // for the real user id, not the effective one.
      if (access(probe.c_str(), W_OK | X_OK) != 0) {
        snprintf(szWhy, nWhy, "%s is not writable (%s)", probe.c_str(), strerror(errno));
        return 0;
      }
      return 1;
    }
    // Only a missing or non-directory part justifies trying the parent. Other errors, such as
    // EACCES, say nothing about whether the path exists, so the climb stops.
    if (errno != ENOENT && errno != ENOTDIR) {
      snprintf(szWhy, nWhy, "%s cannot be examined (%s)", probe.c_str(), strerror(errno));
      return 0;
    }
    size_t n = probe.find_last_of('/');
    if (n == std::string::npos) return 0;
    probe = n == 0 ? "/" : probe.substr(0, n);
  }
}

// An unset or empty install path counts as no installation, without asking StagedInstall.
int SampleInstaller::HasEarlierInstallation() const {
  std::string dir(m_szInstallPath != nullptr ? m_szInstallPath : "");
  return !dir.empty() && StagedInstall::HoldsInstallation(dir, m_szConfigFile);
}

// Tests the range, then the ports of the other services, then the machine itself. The first
// failure sets szWhy and returns 0.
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
    // The earlier installation changes only the wording; a port in use is refused either way.
    snprintf(szWhy, nWhy, "%s",
             HasEarlierInstallation()
                 ? "a server (perhaps the installed one) is using it and must be stopped first"
                 : "another program on this machine is using it");
    return 0;
  }
  return 1;
}

// Shows the first value that fails and returns -1, so one run reports one problem. Nothing is
// changed here, and 0 means that all groups passed.
int SampleInstaller::CheckValues() {
  ConsoleUI* ui = m_pConsoleUI;
  const struct {
    const char* szWhat;
    const char* szValue;
  } users[] = {{"administrator", m_szAdminUserID},
               {"encoder", m_szEncoderUserID},
               {"monitor", m_szMonitorUserID}};
  for (const auto& u : users) {
    if (const char* szWhy = UserNameProblem(u.szValue)) {
      ui->ShowErrorMessage("ERROR: the %s user name \"%s\" cannot be used: %s.\n", u.szWhat,
                           u.szValue != nullptr ? u.szValue : "", szWhy);
      return -1;
    }
  }
  const struct {
    const char* szKey;
    const char* szValue;
    bool bRequired;
  } realms[] = {{"AdminRealm", m_szAdminRealm, true},
                {"EncoderRealm", m_szEncoderRealm, false},
                {"ContentRealm", m_szContentRealm, false},
                {"MonitorRealm", m_szMonitorRealm, false}};
  // An empty realm passes TextProblem, so the required flag is what refuses an empty AdminRealm. A
  // null realm is treated as empty.
  for (const auto& r : realms) {
    const char* szValue = r.szValue != nullptr ? r.szValue : "";
    const char* szWhy = r.bRequired && szValue[0] == '\0' ? "the administrator's login needs one"
                                                          : TextProblem(szValue, kMaxRealm);
    if (szWhy != nullptr) {
      ui->ShowErrorMessage("ERROR: the realm %s \"%s\" cannot be used: %s.\n", r.szKey, szValue,
                           szWhy);
      return -1;
    }
  }
  const struct {
    const char* szKey;
    const char* szValue;
  } passwords[] = {{"AdminPassword", m_szAdminPassword},
                   {"EncoderPassword", m_szEncoderPassword},
                   {"MonitorPassword", m_szMonitorPassword}};
  for (const auto& p : passwords) {
    // Null and empty differ: null asks for a generated password, while an empty text was given and
    // is refused below.
    if (p.szValue == nullptr) continue;  // generated
    const char* szWhy = p.szValue[0] == '\0' ? "it is empty" : nullptr;
    // Passwords skip TextProblem, so quotes, backslashes and tabs are accepted. The message names
    // the key but not the value, which keeps the password off the screen.
    if (szWhy == nullptr && strlen(p.szValue) > kMaxPassword) szWhy = "it is too long";
    if (szWhy == nullptr && strpbrk(p.szValue, "\r\n") != nullptr) szWhy = "it holds a line break";
    if (szWhy != nullptr) {
      ui->ShowErrorMessage("ERROR: the password %s cannot be used: %s.\n", p.szKey, szWhy);
      return -1;
    }
  }
  if (m_szLoggingStyle != nullptr && TextProblem(m_szLoggingStyle, kMaxRealm) != nullptr) {
    ui->ShowErrorMessage("ERROR: the LoggingStyle \"%s\" cannot be used: %s.\n", m_szLoggingStyle,
                         TextProblem(m_szLoggingStyle, kMaxRealm));
    return -1;
  }
  return 0;
}

// Checks everything without asking a question, and returns -1 at the first problem after showing
// it.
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
  if (CheckValues() != 0) return -1;
  for (int i = 0; i < m_nPorts; ++i) {
    if (!PortUsable(i, m_pPorts[i].nPort, szWhy, sizeof szWhy)) {
      ui->ShowErrorMessage("ERROR: the %s port %d cannot be used: %s.\n", m_pPorts[i].szName,
                           m_pPorts[i].nPort, szWhy);
      return -1;
    }
    // Each port is recorded once it passes, before the next one is checked; a later failure leaves
    // the earlier ones set.
    SetInstPort(i, m_pPorts[i].nPort);
  }
  return 0;
}
