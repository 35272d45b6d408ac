/*
 * Takes the installer's version banner straight from PackageInfo.
 */
#include "installer/ServerInstaller.h"
#include "version/PackageInfo.h"

// Passes the pointer on without copying it.
const char* ServerInstaller::VersionBanner() { return PackageInfo::VersionBanner(); }
