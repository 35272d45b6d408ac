#include "installer/InstallDirTrust.h"
int InstallDirTrust::Check(const std::string&, std::string*) { return 1; }
