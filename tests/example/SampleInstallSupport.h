// Helpers of the sample package's end-to-end tests: the packages the build
// made, free ports, a port held by a listener, the installed server and a
// real HTTP client.
#ifndef TESTS_EXAMPLE_SAMPLEINSTALLSUPPORT_H_
#define TESTS_EXAMPLE_SAMPLEINSTALLSUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/CpuFiles.h"
#include "tests/support/PortListener.h"
#include "tests/support/PtySession.h"
#include "tests/support/TempDir.h"

#ifndef ORVEX_SAMPLE_PACKAGES
#define ORVEX_SAMPLE_PACKAGES ""
#endif

namespace orvex_test {

// One sample package: its architecture and its file.
using SamplePackage = CpuFile;

// The packages the build made.
inline std::vector<SamplePackage> SamplePackages() { return CpuFiles(ORVEX_SAMPLE_PACKAGES); }

inline std::string PackageName(const ::testing::TestParamInfo<SamplePackage>& info) {
  return CpuFileName(info);
}

// The five ports of an install, in the installer's table order.
struct SamplePorts {
  int monitor, rtsp, http, admin, mms;
};

inline SamplePorts FreeSamplePorts() {
  std::vector<int> p = FreePorts(5);
  return {p[0], p[1], p[2], p[3], p[4]};
}

// Installer config lines for the ports.
inline std::string PortLines(const SamplePorts& p) {
  std::ostringstream os;
  os << "MonitorPort=" << p.monitor << "\nRTSPPort=" << p.rtsp << "\nHTTPPort=" << p.http
     << "\nAdminPort=" << p.admin << "\nMMSPort=" << p.mms << "\n";
  return os.str();
}

// Runs the package in dir with the arguments (a non-interactive run: standard
// input is empty).
inline ChildResult RunPackage(const SamplePackage& pkg, const std::string& dir,
                              const std::vector<std::string>& args, int timeout_ms = 40000) {
  std::vector<std::string> argv = {pkg.path};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.cwd = dir;
  opts.merge_stderr = true;
  opts.timeout_ms = timeout_ms;
  return RunProgram(argv, opts);
}

inline int FileMode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every entry below dir with its type, mode and size, one per line, sorted:
// equal snapshots mean nothing was changed.
inline std::string TreeSnapshot(const std::string& dir) {
  return RunShell("cd '" + dir + "' 2>/dev/null && find . -printf '%p %y %m %s\\n' | sort").out;
}

// The installed server, started on a terminal of its own and stopped with
// SIGTERM when the object goes.
class InstalledServer {
 public:
  explicit InstalledServer(const std::string& install_dir) {
    session_ = PtySession::Spawn({install_dir + "/Bin/medserver"});
    if (session_ == nullptr || !session_->WaitFor("listening on", 15000)) {
      ADD_FAILURE() << "the installed server did not start:\n"
                    << (session_ ? session_->Output() : std::string("(no terminal)"));
      ok_ = false;
    }
  }
  ~InstalledServer() {
    if (session_ != nullptr) {
      session_->Signal(SIGTERM);
      session_->Wait(10000);
    }
  }
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<PtySession> session_;
  bool ok_ = true;
};

// The HTTP status that curl gets with Digest credentials, or "" when it got
// none.
inline std::string DigestGet(int port, const std::string& user, const std::string& password,
                             const std::string& path = "/") {
  ChildResult r = RunProgram({"curl", "-s", "--noproxy", "*", "--max-time", "10", "--digest", "-u",
                              user + ":" + password, "-o", "/dev/null", "-w", "%{http_code}",
                              "http://127.0.0.1:" + std::to_string(port) + path});
  return r.out;
}

}  // namespace orvex_test

#endif  // TESTS_EXAMPLE_SAMPLEINSTALLSUPPORT_H_
