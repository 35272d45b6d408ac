/*
 * Runs programs under strace, either to count their system calls or to send a signal at a chosen
 * one, and searches /proc for processes still working in a directory. The counts from
 * CountSyscalls bound the when values worth passing to StraceInject, which only builds a command
 * prefix and starts nothing. LeftProcesses polls ProcessesIn until nothing is found or its tries
 * run out.
 */
#include "tests/support/FaultInjection.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/TempDir.h"

namespace orvex_test {

bool StraceWorks() {
  // -1 until the first call has run strace, then 0 or 1, so later calls start no process.
  static int works = -1;
  if (works < 0) works = RunProgram({"strace", "-o", "/dev/null", "true"}).status == 0;
  return works == 1;
}

std::vector<std::string> StraceInject(const std::string& syscall, const std::string& sig,
                                      int when) {
  return {"strace",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + syscall,
          "-e",
          "inject=" + syscall + ":signal=" + sig + ":when=" + std::to_string(when)};
}

std::map<std::string, int> CountSyscalls(const std::vector<std::string>& syscalls,
                                         const std::vector<std::string>& argv,
                                         const RunOptions& opts, ChildResult* result) {
  std::map<std::string, int> counts;
  std::string set;
  for (const std::string& s : syscalls) {
    counts[s] = 0;
    // Joins the names with commas: "read" and "write" give "trace=read,write".
    set += (set.empty() ? "" : ",") + s;
  }
  TempDir dir("strace");
  const std::string log = dir.Sub("calls");
  std::vector<std::string> traced = {"strace", "-o", log, "-e", "trace=" + set};
  traced.insert(traced.end(), argv.begin(), argv.end());
  ChildResult r = RunProgram(traced, opts);
  if (result != nullptr) *result = r;
  std::istringstream lines(ReadFile(log));
  std::string line;
  while (std::getline(lines, line)) {
    // A logged call starts with its name, so "close(3) = 0" counts for "close"; a line without a
    // parenthesis, such as the exit notice, is no call.
    size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    auto it = counts.find(line.substr(0, paren));
    if (it != counts.end()) ++it->second;
  }
  return counts;
}

std::vector<std::string> ProcessesIn(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (atoi(e->d_name) == getpid()) continue;
    char cwd[4096];
    ssize_t n = readlink((std::string("/proc/") + e->d_name + "/cwd").c_str(), cwd, sizeof cwd - 1);
    // The link cannot be read when the process has just ended or may not be inspected; such
    // entries are skipped.
    if (n <= 0) continue;
    cwd[n] = '\0';
    if (std::string(cwd).compare(0, dir.size(), dir) == 0) {
      // The text of comm ends in a newline, which lets LeftProcesses join the entries without a
      // separator.
      found.push_back(std::string(e->d_name) + " " +
                      ReadFile(std::string("/proc/") + e->d_name + "/comm"));
    }
  }
  closedir(d);
  return found;
}

std::string LeftProcesses(const std::string& dir) {
  std::vector<std::string> left;
  for (int i = 0; i < 60; ++i) {
    left = ProcessesIn(dir);
    if (left.empty()) return "";
    usleep(50000);
  }
  std::string s;
  for (const std::string& p : left) s += p;
  return s;
}

void Note(const std::string& text) { printf("  %s\n", text.c_str()); }

}  // namespace orvex_test
