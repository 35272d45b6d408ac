#include "version/PackageInfo.h"

#include <cstdio>
#include <cstring>

#include "version/ServerVersion.h"

namespace {

const char kWorkDirPath[] = "./ovsetup";
const char kEulaCode[] = "4838";
const char kEulaPhrase[] = "G_ydgfdl_ggf_OIQP_pul_unam_Pgblr_lgmuwbx";

}  // namespace

const char* PackageInfo::Name() { return ServerVersion::ProductName(); }

const char* PackageInfo::WorkDirPath() { return kWorkDirPath; }

const char* PackageInfo::WorkDirName() { return kWorkDirPath + 2; }

int PackageInfo::IsEulaAcceptance(const char* sz) {
  return sz != nullptr && (strcmp(sz, kEulaCode) == 0 || strcmp(sz, kEulaPhrase) == 0) ? 1 : 0;
}

const char* PackageInfo::VersionString() {
  static char* szVer = nullptr;
  if (szVer == nullptr) {
    szVer = new char[256];
    snprintf(szVer, 256, "%s %s (%s)", ServerVersion::ProductName(),
             ServerVersion::ReleaseName(), ServerVersion::VersionString());
  }
  return szVer;
}

const char* PackageInfo::CommandLineHelpString() {
  return "-v          --version                   Print version number and exit\n"
         "-h          --help                      Print command-line help and exit\n"
         "-nb         --no-backup                 Don't backup files if reinstalling\n"
         "-d <dir>    --dest <dir>                Install to directory <dir>\n"
         "-cfg <file>                             Read Installer config file <file>\n"
         "\n"
         "Note: An Installer config file consists of a list of Name=Value pairs,\n"
         "one pair per line, which specify default values for various settings.\n"
         "The list of supported Names includes:\n"
         "    AdminPort={port}    AdminRealm={realm}   AdminPassword={passwd}\n"
         "    HTTPPort={port}     EncoderRealm={realm} EncoderPassword={passwd}\n"
         "    MonitorPort={port}  ContentRealm={realm} MonitorPassword={passwd}\n"
         "    RTSPPort={port}     AdminUserID={user}   DefInstallPath={path}\n"
         "    MMSPort={port}      EncoderUserID={user} LoggingStyle={style}\n"
         "It can also specify several flags that control the installer's behavior,\n"
         "with values of 0 indicating false and 1 indicating true:\n"
         "    BackupOldFiles={0/1}\n";
}
