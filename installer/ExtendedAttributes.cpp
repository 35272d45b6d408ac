#include "installer/ExtendedAttributes.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <sys/xattr.h>

namespace {

// The whole value or name list of an attribute call, which may change size
// between the call that measures and the one that reads.
template <typename F>
int ReadGrowing(F call, std::string* pOut) {
  for (int nTries = 0; nTries < 8; ++nTries) {
    ssize_t n = call(nullptr, 0);
    if (n < 0) return -1;
    pOut->assign(static_cast<size_t>(n), '\0');
    if (n == 0) return 0;
    ssize_t got = call(&(*pOut)[0], pOut->size());
    if (got >= 0) {
      pOut->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
  errno = ERANGE;
  return -1;
}

}  // namespace

int ExtendedAttributes::Copy(int nFromFd, int nToFd, std::vector<std::string>* pSkipped) {
  std::string names;
  if (ReadGrowing([&](char* p, size_t n) { return flistxattr(nFromFd, p, n); }, &names) != 0) {
    // A file system without attributes has none to carry over.
    return errno == ENOTSUP ? 0 : -1;
  }
  for (size_t nAt = 0; nAt < names.size();) {
    const std::string name = names.c_str() + nAt;
    nAt += name.size() + 1;
    if (name.empty()) continue;
    std::string value;
    if (ReadGrowing([&](char* p, size_t n) { return fgetxattr(nFromFd, name.c_str(), p, n); },
                    &value) != 0) {
      pSkipped->push_back(name + " (" + strerror(errno) + ")");
      continue;
    }
    if (fsetxattr(nToFd, name.c_str(), value.data(), value.size(), 0) != 0)
      pSkipped->push_back(name + " (" + strerror(errno) + ")");
  }
  return 0;
}
