// medserver: the sample Orvex server. "medserver [--verbose] [CONFIG]" reads
// CONFIG (default: medserver.cfg in the directory above the one holding this
// program), serves the administration pages until SIGTERM or SIGINT and logs
// to standard error: state changes and refusals, and with --verbose every
// request answered. Status 0 after a signal, 1 when it cannot start, 2 for a
// bad command line.
//
// "medserver --check [CONFIG]" loads the config and the password entries as a
// start does, binds and serves nothing, and ends with status 0 after one line
// on standard output saying what it would serve, or 1 after saying on
// standard error what is wrong (also an unusable password entry, which a
// start only warns about).
//
// A running server keeps its process id in "<install path>/adm_b_db/logs/
// medserver.pid" (beside its logs, in the directory an uninstall keeps as
// the users'). "medserver --stop [CONFIG]" stops the server of CONFIG's
// install path: SIGTERM to the process that file names when it is a
// medserver, then a wait (up to 10 s) until it has ended. Status 0 when it
// stopped or was not running, 1 when it could not be stopped (said on
// standard error).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "example/medserver/AdminServer.h"
#include "example/medserver/ServerConfig.h"

namespace {

const char kUsage[] = "usage: medserver [--check | --stop] [--verbose] [CONFIG]\n";

// "<dir of the program's directory>/medserver.cfg", so that Bin/medserver
// finds the config of its install directory wherever it is started from.
std::string DefaultConfigPath() {
  char szExe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
  if (n <= 0) return "medserver.cfg";
  std::string szPath(szExe, static_cast<size_t>(n));
  size_t nSlash = szPath.rfind('/');
  if (nSlash == std::string::npos) return "medserver.cfg";
  szPath.resize(nSlash);  // the program's directory
  nSlash = szPath.rfind('/');
  if (nSlash == std::string::npos) return "medserver.cfg";
  szPath.resize(nSlash);
  return szPath + "/medserver.cfg";
}

// The command line: --check, --verbose and at most one CONFIG. Returns -1
// when it goes on, else the status to end with (0 after the usage on a help
// request, 2 after saying what is wrong).
struct Options {
  bool bVerbose = false;
  bool bCheck = false;
  bool bStop = false;
  std::string szConfigPath;
};

int ParseOptions(int argc, char** argv, Options& opts) {
  bool bHaveConfig = false;
  for (int i = 1; i < argc; ++i) {
    const char* szArg = argv[i];
    if (strcmp(szArg, "-h") == 0 || strcmp(szArg, "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (strcmp(szArg, "--verbose") == 0) {
      opts.bVerbose = true;
    } else if (strcmp(szArg, "--check") == 0) {
      opts.bCheck = true;
    } else if (strcmp(szArg, "--stop") == 0) {
      opts.bStop = true;
    } else if (szArg[0] == '\0' || (szArg[0] == '-' && szArg[1] != '\0')) {
      fprintf(stderr, "medserver: unknown option %s\n%s", szArg, kUsage);
      return 2;
    } else if (bHaveConfig) {
      fputs(kUsage, stderr);
      return 2;
    } else {
      opts.szConfigPath = szArg;
      bHaveConfig = true;
    }
  }
  if (!bHaveConfig) opts.szConfigPath = DefaultConfigPath();
  return -1;
}

// "medserver --check": loads what a start loads and serves nothing.
int Check(const Options& opts) {
  ServerConfig config;
  if (config.Load(opts.szConfigPath.c_str()) != 0) {
    fprintf(stderr, "medserver: check failed: fix %s\n", opts.szConfigPath.c_str());
    return 1;
  }
  AdminServer server(config, opts.bVerbose);
  if (server.LoadAccounts() != 0) {
    fprintf(stderr, "medserver: check failed: a password entry of %s cannot be used\n",
            config.InstallPath().c_str());
    return 1;
  }
  printf("medserver: check passed: would serve %s on %s from %s\n", server.PagePaths().c_str(),
         config.AdminAddress().c_str(), config.InstallPath().c_str());
  return fflush(stdout) == 0 ? 0 : 1;
}

std::string PidFile(const ServerConfig& config) {
  return config.InstallPath() + "/adm_b_db/logs/medserver.pid";
}

// Whether pid is a live medserver (a zombie is not).
bool IsRunningServer(pid_t pid) {
  char szExe[PATH_MAX];
  const std::string proc = "/proc/" + std::to_string(pid);
  ssize_t n = readlink((proc + "/exe").c_str(), szExe, sizeof szExe - 1);
  if (n <= 0) return false;
  std::string exe(szExe, static_cast<size_t>(n));
  const std::string kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() &&
      exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  if (exe.substr(exe.rfind('/') + 1) != "medserver") return false;
  FILE* pStat = fopen((proc + "/stat").c_str(), "r");
  if (pStat == nullptr) return false;
  char cState = '?';
  const int nRead = fscanf(pStat, "%*d (%*[^)]) %c", &cState);
  fclose(pStat);
  return nRead == 1 && cState != 'Z' && cState != 'X';
}

// The live medserver that the pid file names, or 0.
pid_t RunningServer(const std::string& szPidFile) {
  FILE* pFile = fopen(szPidFile.c_str(), "re");
  long nPid = 0;
  const bool bNamed = pFile != nullptr && fscanf(pFile, "%ld", &nPid) == 1 && nPid > 1;
  if (pFile != nullptr) fclose(pFile);
  const pid_t pid = static_cast<pid_t>(nPid);
  return bNamed && IsRunningServer(pid) ? pid : 0;
}

// "medserver --stop": ends the server that the pid file names.
int StopServer(const Options& opts) {
  ServerConfig config;
  if (config.Load(opts.szConfigPath.c_str()) != 0) {
    fprintf(stderr, "medserver: cannot stop the server: fix %s\n", opts.szConfigPath.c_str());
    return 1;
  }
  const pid_t pid = RunningServer(PidFile(config));
  if (pid == 0) {
    printf("medserver: not running in %s\n", config.InstallPath().c_str());
    return 0;
  }
  if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    fprintf(stderr, "medserver: cannot stop process %d (%s)\n", static_cast<int>(pid),
            strerror(errno));
    return 1;
  }
  for (int i = 0; i < 200 && IsRunningServer(pid); ++i) usleep(50 * 1000);
  if (IsRunningServer(pid)) {
    fprintf(stderr, "medserver: process %d did not stop within 10 seconds\n",
            static_cast<int>(pid));
    return 1;
  }
  printf("medserver: stopped process %d\n", static_cast<int>(pid));
  return 0;
}

// Serves until SIGTERM or SIGINT.
int Serve(const Options& opts) {
  // Blocked before the daemon's thread exists, so that only sigwait below
  // receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ServerConfig config;
  if (config.Load(opts.szConfigPath.c_str()) != 0) {
    fprintf(stderr, "medserver: not started: fix %s\n", opts.szConfigPath.c_str());
    return 1;
  }
  AdminServer server(config, opts.bVerbose);
  // The pid file for "--stop", there before the server says it listens
  // (a server without one still serves); the file of another server that
  // runs is left as it is.
  const std::string pidFile = PidFile(config);
  const bool bOwnPidFile = RunningServer(pidFile) <= 0;
  if (bOwnPidFile) {
    const int fd =
        open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const std::string pid = std::to_string(getpid()) + "\n";
    if (fd < 0 || write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
      fprintf(stderr, "medserver: cannot write %s (%s)\n", pidFile.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
  }
  if (server.Start() != 0) {
    if (bOwnPidFile) unlink(pidFile.c_str());
    return 1;
  }

  int nSig = 0;
  while (sigwait(&stop, &nSig) != 0) {
  }
  fprintf(stderr, "medserver: stopping on %s\n", nSig == SIGTERM ? "SIGTERM" : "SIGINT");
  server.Stop();
  if (bOwnPidFile) unlink(pidFile.c_str());
  fprintf(stderr, "medserver: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  const int nStatus = ParseOptions(argc, argv, opts);
  if (nStatus >= 0) return nStatus;
  if (opts.bStop) return StopServer(opts);
  return opts.bCheck ? Check(opts) : Serve(opts);
}
