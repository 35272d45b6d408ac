// Files that the build made once per machine architecture (packages,
// programs), as the build tells a test: "<cpu>=<path>,<cpu>=<path>".
#ifndef TESTS_SUPPORT_CPUFILES_H_
#define TESTS_SUPPORT_CPUFILES_H_

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvex_test {

// One such file: its architecture and its path.
struct CpuFile {
  std::string cpu;
  std::string path;
};

inline std::ostream& operator<<(std::ostream& os, const CpuFile& f) { return os << f.cpu; }

// The files of a "cpu=path,cpu=path" list; entries without '=' are skipped.
inline std::vector<CpuFile> CpuFiles(const std::string& list) {
  std::vector<CpuFile> v;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) v.push_back({item.substr(0, eq), item.substr(eq + 1)});
  }
  return v;
}

// The name of a parameterised test over such files: the architecture.
inline std::string CpuFileName(const ::testing::TestParamInfo<CpuFile>& info) {
  return info.param.cpu;
}

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_CPUFILES_H_
