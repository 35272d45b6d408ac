/*
 * Holds the fixed texts of the installer package and matches command-line arguments against them.
 * Option matching goes through one table indexed by the Option enumeration, and EULA matching
 * compares with two constants. The version texts are assembled from ServerVersion on first use and
 * then kept, the banner being built on top of the version string.
 */
#include "version/PackageInfo.h"

#include <cstdio>
#include <cstring>

#include "version/ServerVersion.h"

namespace {

// Must keep its leading "./", which WorkDirName skips by a fixed count of two characters.
const char kWorkDirPath[] = "./ovsetup";
const char kEulaCode[] = "4838";
const char kEulaPhrase[] = "G_ydgfdl_ggf_OIQP_pul_unam_Pgblr_lgmuwbx";

// The forms of each option, indexed by PackageInfo::Option. A help request
// of the launcher also takes "-?"; the second stage's does not.
const char* const kVersionForms[] = {"--version", "-v", nullptr};
const char* const kHelpForms[] = {"--help", "-h", "/?", nullptr};
const char* const kLauncherHelpForms[] = {"--help", "-h", "-?", "/?", nullptr};
const char* const kSilentForms[] = {"--silent", "-s", "/s", nullptr};
const char* const kProgressForms[] = {"--progress-only", "-p", nullptr};
const char* const kDestForms[] = {"--destination", "--dest", "-dest", "-d", nullptr};
const char* const kCfgForms[] = {"-cfg", nullptr};
const char* const kNoBackupForms[] = {"--no-backup", "--nb", "-nb", nullptr};
const char* const kDebugForms[] = {"--debug", nullptr};
const char* const kUnsafeInstallDirForms[] = {"--unsafe-install-dir", nullptr};
// The order must match the Option enumeration exactly: kSilentOption is 3 and so picks
// kSilentForms. An option added to one needs its list at the same place in the other.
const char* const* const kOptionForms[] = {
    kVersionForms, kHelpForms, kLauncherHelpForms, kSilentForms, kProgressForms,
    kDestForms,    kCfgForms,  kNoBackupForms,     kDebugForms,  kUnsafeInstallDirForms,
};

}  // namespace

const char* PackageInfo::Name() { return ServerVersion::ProductName(); }

const char* PackageInfo::WorkDirPath() { return kWorkDirPath; }

const char* PackageInfo::WorkDirName() { return kWorkDirPath + 2; }

// Null is tested first because strcmp may not be given it; it counts as no acceptance.
int PackageInfo::IsEulaAcceptance(const char* sz) {
  return sz != nullptr && (strcmp(sz, kEulaCode) == 0 || strcmp(sz, kEulaPhrase) == 0) ? 1 : 0;
}

// nOption indexes the table directly, so it must be one of the enumerators. A null sz matches no
// option.
int PackageInfo::IsOptionForm(const char* sz, Option nOption) {
  if (sz == nullptr) return 0;
  // The null at the end of each list is what stops this loop; a list without it would be read past
  // its end.
  for (const char* const* pForm = kOptionForms[nOption]; *pForm != nullptr; ++pForm) {
    if (strcmp(sz, *pForm) == 0) return 1;
  }
  return 0;
}

// The buffer is kept for the life of the program, so callers may hold the pointer but must not
// free it. A text over 255 characters would be cut by snprintf.
const char* PackageInfo::VersionBanner() {
  static char* szBanner = nullptr;
  if (szBanner == nullptr) {
    szBanner = new char[256];
    snprintf(szBanner, 256, "\n%s Installer", VersionString());
  }
  return szBanner;
}

const char* PackageInfo::VersionString() {
  static char* szVer = nullptr;
  if (szVer == nullptr) {
    szVer = new char[256];
    // The format puts parentheses around the number only, since ReleaseName brings its own: the
    // result reads "Orvex Server (Larkspur) (<number>)".
    snprintf(szVer, 256, "%s %s (%s)", ServerVersion::ProductName(), ServerVersion::ReleaseName(),
             ServerVersion::VersionString());
  }
  return szVer;
}

// Written out by hand, apart from the option tables: a form added there does not appear here by
// itself. Only some of the accepted forms are listed; "--destination" and "--debug", for example,
// are not.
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
