// The sample server under load from HTTP clients that log in as browsers do
// (tests/support/DigestClient): Digest logins per second, their 50th and 99th
// percentile latency, the connections they used and the stale answers they
// met, with 1, 8 and 32 clients giving the right password in two ways: on a
// kept-alive connection reusing the nonce of their first challenge with
// rising counts (browsers, requests.Session), and on a kept-alive connection
// with a fresh challenge for every login (a client that keeps no nonce: two
// requests a login). Then 401 challenges per second for clients without
// credentials. A login is one GET of "/" that ends in 200, whatever
// challenges and retries it took. The server runs from a temporary install
// tree on a free port of 127.0.0.1 and is stopped at the end; its memory
// (resident, and its peak) after each run and its log's size are printed, as
// neither may grow with the load. Prints figures and asserts none.
//
//   login_bench [SECONDS_PER_RUN]   (default 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "credentials/md5.h"
#include "tests/support/DigestClient.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kRealm[] = "Bench.AdminRealm";
const char kPassword[] = "k7Qm2xZa";

enum Mode { kReuseNonce, kFreshChallenge, kNoCredentials };

struct Run {
  size_t nDone = 0;               // requests answered as expected (200, or 401 without login)
  size_t nWrong = 0;              // requests answered otherwise, or failed
  int nConnections = 0;           // connections opened
  int nStale = 0;                 // 401s with stale=true on the way
  std::vector<double> latencies;  // seconds, one per request
};

// One client: its own connection and Digest state, asking for the page until
// stop is set.
void Client(int nPort, Mode mode, const std::atomic<bool>* pStop, Run* pRun) {
  orvex_test::DigestClient client("127.0.0.1", nPort);
  orvex_test::HttpReply reply;
  const int nExpected = mode == kNoCredentials ? 401 : 200;
  while (!pStop->load()) {
    Clock::time_point start = Clock::now();
    int nCode = mode == kNoCredentials
                    ? client.Send("GET", "/", "", &reply)
                    : client.Login("/", "admin", kPassword, &reply, mode == kFreshChallenge);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (nCode == nExpected) {
      ++pRun->nDone;
      pRun->latencies.push_back(seconds);
    } else {
      ++pRun->nWrong;
    }
  }
  pRun->nConnections = client.connections();
  pRun->nStale = client.stale();
}

double Percentile(std::vector<double>* pValues, double p) {
  if (pValues->empty()) return 0;
  size_t n = static_cast<size_t>(p * static_cast<double>(pValues->size() - 1));
  std::nth_element(pValues->begin(), pValues->begin() + static_cast<long>(n), pValues->end());
  return (*pValues)[n];
}

void Measure(int nPort, Mode mode, int nClients, double dSeconds) {
  std::atomic<bool> stop(false);
  std::vector<Run> runs(static_cast<size_t>(nClients));
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < nClients; ++i) {
    threads.emplace_back(&Client, nPort, mode, &stop, &runs[static_cast<size_t>(i)]);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Run all;
  for (Run& r : runs) {
    all.nDone += r.nDone;
    all.nWrong += r.nWrong;
    all.nConnections += r.nConnections;
    all.nStale += r.nStale;
    all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
  }
  double p50 = Percentile(&all.latencies, 0.50) * 1000;
  double p99 = Percentile(&all.latencies, 0.99) * 1000;
  static const char* const kNames[] = {"login, nonce reused", "login, fresh challenge",
                                       "no credentials"};
  printf(
      "%-23s %3d clients  %9.0f %s  p50 %6.3f ms  p99 %6.3f ms  connections %d  "
      "stale %d  %s %zu\n",
      kNames[mode], nClients, static_cast<double>(all.nDone) / elapsed,
      mode == kNoCredentials ? "401s/s  " : "logins/s", p50, p99, all.nConnections, all.nStale,
      mode == kNoCredentials ? "other answers" : "refused", all.nWrong);
  fflush(stdout);
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof addr;
  int nPort = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &nLen) == 0) {
    nPort = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return nPort;
}

bool Accepts(int nPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(nPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bOk = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return bOk;
}

// A "VmHWM:"-style line of /proc/<pid>/status, e.g. "VmHWM:  5120 kB".
std::string StatusLine(pid_t pid, const char* szKey) {
  FILE* pFile = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!pFile) return "";
  char szLine[256];
  std::string szFound;
  while (fgets(szLine, sizeof szLine, pFile)) {
    if (strncmp(szLine, szKey, strlen(szKey)) == 0) {
      // One blank between the words, none at the end.
      for (const char* p = szLine; *p; ++p) {
        bool bBlank = *p == ' ' || *p == '\t' || *p == '\n';
        if (!bBlank) {
          szFound += *p;
        } else if (!szFound.empty() && szFound.back() != ' ') {
          szFound += ' ';
        }
      }
      if (!szFound.empty() && szFound.back() == ' ') szFound.pop_back();
      break;
    }
  }
  fclose(pFile);
  return szFound;
}

bool WriteText(const std::string& szPath, const std::string& szText) {
  FILE* pFile = fopen(szPath.c_str(), "w");
  if (!pFile) return false;
  bool bOk = fwrite(szText.data(), 1, szText.size(), pFile) == szText.size();
  return fclose(pFile) == 0 && bOk;
}

}  // namespace

int main(int argc, char** argv) {
  double dSeconds = argc > 1 ? atof(argv[1]) : 3.0;
  if (dSeconds <= 0) dSeconds = 3.0;
  char szDir[] = "/tmp/orvex-login-bench-XXXXXX";
  if (!mkdtemp(szDir)) {
    perror("mkdtemp");
    return 1;
  }
  const std::string szBase = szDir;
  int nPort = FreeLoopbackPort();
  std::string szHA1Text = std::string("admin:") + kRealm + ":" + kPassword;
  char szHA1[33];
  OV_MD5Data(szHA1, reinterpret_cast<const uint8_t*>(szHA1Text.data()),
             static_cast<int32_t>(szHA1Text.size()));
  mkdir((szBase + "/adm_b_db").c_str(), 0755);
  mkdir((szBase + "/adm_b_db/users").c_str(), 0755);
  if (nPort <= 0 || !WriteText(szBase + "/adm_b_db/users/admin", std::string(szHA1) + ";*;1\n") ||
      !WriteText(szBase + "/medserver.cfg", "AdminPort=" + std::to_string(nPort) + "\nAdminRealm=" +
                                                kRealm + "\nAdminUserID=admin\n")) {
    fprintf(stderr, "login_bench: cannot set up %s\n", szDir);
    return 1;
  }

  const std::string szLog = szBase + "/medserver.log";
  pid_t pid = fork();
  if (pid == 0) {
    FILE* pLog = freopen(szLog.c_str(), "w", stderr);
    if (!pLog) _exit(127);
    execl(ORVEX_MEDSERVER, "medserver", (szBase + "/medserver.cfg").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  bool bUp = false;
  for (int i = 0; i < 200 && !bUp; ++i) {
    bUp = Accepts(nPort);
    if (!bUp) usleep(25000);
  }
  if (pid < 0 || !bUp) {
    fprintf(stderr, "login_bench: the server did not start (see %s)\n", szLog.c_str());
    if (pid > 0) kill(pid, SIGTERM);
    return 1;
  }

  printf("medserver on 127.0.0.1:%d, %.1f s per run, %u cores\n", nPort, dSeconds,
         std::thread::hardware_concurrency());
  for (Mode mode : {kReuseNonce, kFreshChallenge, kNoCredentials}) {
    for (int nClients : {1, 8, 32}) Measure(nPort, mode, nClients, dSeconds);
    printf("  server %s, %s\n", StatusLine(pid, "VmRSS:").c_str(),
           StatusLine(pid, "VmHWM:").c_str());
  }

  kill(pid, SIGTERM);
  int nStatus = 0;
  waitpid(pid, &nStatus, 0);
  struct stat st;
  long long nLogBytes = stat(szLog.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  printf("server log after the runs: %lld bytes\n", nLogBytes);
  unlink(szLog.c_str());
  unlink((szBase + "/adm_b_db/users/admin").c_str());
  rmdir((szBase + "/adm_b_db/users").c_str());
  rmdir((szBase + "/adm_b_db").c_str());
  unlink((szBase + "/medserver.cfg").c_str());
  rmdir(szDir);
  return 0;
}
