// medserver: the sample Orvex server. "medserver [CONFIG]" reads CONFIG
// (default: medserver.cfg in the directory above the one holding this
// program), serves the administration pages until SIGTERM or SIGINT and logs
// to standard error. Status 0 after a signal, 1 when it cannot start, 2 for a
// bad command line.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "example/medserver/AdminServer.h"
#include "example/medserver/ServerConfig.h"

namespace {

const char kUsage[] = "usage: medserver [CONFIG]\n";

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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && (argv[1][0] == '\0' || (argv[1][0] == '-' && argv[1][1] != '\0'))) {
    fprintf(stderr, "medserver: unknown option %s\n%s", argv[1], kUsage);
    return 2;
  }
  std::string szConfigPath = argc == 2 ? argv[1] : DefaultConfigPath();

  // Blocked before the daemon's thread exists, so that only sigwait below
  // receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ServerConfig config;
  if (config.Load(szConfigPath.c_str()) != 0) {
    fprintf(stderr, "medserver: not started: fix %s\n", szConfigPath.c_str());
    return 1;
  }
  AdminServer server(config);
  if (server.Start() != 0) return 1;

  int nSig = 0;
  while (sigwait(&stop, &nSig) != 0) {
  }
  fprintf(stderr, "medserver: stopping on %s\n", nSig == SIGTERM ? "SIGTERM" : "SIGINT");
  server.Stop();
  fprintf(stderr, "medserver: stopped\n");
  return 0;
}
