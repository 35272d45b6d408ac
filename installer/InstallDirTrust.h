// placeholder until the real one is merged
#ifndef INSTALLER_INSTALLDIRTRUST_H_
#define INSTALLER_INSTALLDIRTRUST_H_
#include <string>
class InstallDirTrust {
 public:
  static int Check(const std::string& szDir, std::string* pWhy);
};
#endif
