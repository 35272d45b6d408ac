/*
 * Makes a temporary file or directory and ties its removal to the lifetime of a TempPath object. A
 * Make call has the system fill in a unique name, then records the path and its kind; the
 * destructor closes the descriptor and removes what the path names. An empty path means there is
 * nothing to remove, which is also the state after Keep.
 */
#include "tools/ovpack/TempPath.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PayloadArchiver.h"

namespace {

// mkostemp and mkdtemp write the chosen name over the six X's, so they need a writable buffer; the
// string's iterators leave out the terminator, hence the added NUL.
std::vector<char> Template(const std::string& dir, const std::string& prefix) {
  const std::string s = dir + "/" + prefix + "XXXXXX";
  std::vector<char> name(s.begin(), s.end());
  name.push_back('\0');
  return name;
}

}  // namespace

TempPath::~TempPath() {
  Close();
  if (m_path.empty()) return;
  if (m_bDir) {
    PayloadArchiver::RemoveTree(m_path);
  } else {
    unlink(m_path.c_str());
  }
}

std::string TempPath::TmpDir() {
  const char* sz = getenv("TMPDIR");
  return sz != nullptr && *sz != '\0' ? sz : "/tmp";
}

int TempPath::MakeFile(const std::string& dir, const std::string& prefix) {
  std::vector<char> name = Template(dir, prefix);
  // O_CLOEXEC keeps the descriptor from passing into programs that ovpack executes.
  m_fd = mkostemp(name.data(), O_CLOEXEC);
  if (m_fd < 0) return Fail(-1, "cannot write in %s (%s)", dir.c_str(), strerror(errno));
  m_path = name.data();
  m_bDir = false;
  return m_fd;
}

int TempPath::MakeDir(const std::string& dir, const std::string& prefix) {
  std::vector<char> name = Template(dir, prefix);
  if (mkdtemp(name.data()) == nullptr) {
    return Fail(-1, "cannot write in %s (%s)", dir.c_str(), strerror(errno));
  }
  m_path = name.data();
  m_bDir = true;
  return 0;
}

int TempPath::Close() {
  if (m_fd < 0) return 0;
  const int rc = close(m_fd);
  // Forgotten even when close fails, so that a later Close, the destructor's included, cannot
  // close a descriptor number reused in the meantime.
  m_fd = -1;
  return rc;
}
