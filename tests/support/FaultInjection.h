// Faults at exact moments of a program under test: strace delivers a signal
// when the program makes its n-th call of a system call, and counts the
// calls of a whole run beforehand so that a test can try every moment. And
// the processes a killed program may have left behind.
#ifndef TESTS_SUPPORT_FAULTINJECTION_H_
#define TESTS_SUPPORT_FAULTINJECTION_H_

#include <map>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace orvex_test {

// Whether strace can trace a program here (asked once per process).
bool StraceWorks();

// The command prefix that runs a program under strace and sends it sig
// ("KILL", "TERM", ...) at its when-th call (from 1) of syscall. syscall may
// be a set ("rename,renameat"); strace counts the calls of each member on
// its own. Only the program itself is traced, not its children.
std::vector<std::string> StraceInject(const std::string& syscall, const std::string& sig, int when);

// Runs argv under strace with opts and counts the calls that the program
// itself made of each of syscalls (each one present in the result, 0 when
// never called). The program's own result goes to *result when not null.
std::map<std::string, int> CountSyscalls(const std::vector<std::string>& syscalls,
                                         const std::vector<std::string>& argv,
                                         const RunOptions& opts, ChildResult* result);

// The processes other than this one whose current directory lies in dir,
// as "<pid> <command name>\n" each.
std::vector<std::string> ProcessesIn(const std::string& dir);

// Waits (up to 3 s) until no process is left in dir; the ones left, joined,
// or "".
std::string LeftProcesses(const std::string& dir);

// A figure for the test's output, indented under the test's name.
void Note(const std::string& text);

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_FAULTINJECTION_H_
