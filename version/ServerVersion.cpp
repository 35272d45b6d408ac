/*
 * Gives out the product's names and build data, nearly all as literals or macro values settled at
 * compile time. Only MajorMinorString formats its text at run time, once, and keeps it.
 */
#include "version/ServerVersion.h"

#include <cstdio>

#include "version/BuildInfo.h"

#ifndef ORVEX_TARGET_CPU
#error "the build defines ORVEX_TARGET_CPU"
#endif

// Two steps are needed because # does not expand its argument: ORVEX_STR expands the macro first,
// so a build ID of 120 becomes "120" and not "ORVEX_BUILD_ID".
#define ORVEX_STR2(x) #x
#define ORVEX_STR(x) ORVEX_STR2(x)

const char* ServerVersion::ProductName() { return "Orvex Server"; }
const char* ServerVersion::ReleaseName() { return "(Larkspur)"; }
const char* ServerVersion::FullProductName() { return "Orvex Server (Larkspur)"; }
const char* ServerVersion::ExecutableName() { return "medserver"; }

const char* ServerVersion::VersionString() { return ORVEX_VERSION_STRING; }
int ServerVersion::MajorVersion() { return ORVEX_VERSION_MAJOR; }
int ServerVersion::MinorVersion() { return ORVEX_VERSION_MINOR; }

const char* ServerVersion::MajorMinorString() {
  static char* szVer = nullptr;
  if (szVer == nullptr) {
    szVer = new char[16];
    // Sixteen bytes hold 15 characters and the NUL; snprintf would cut a longer text.
    snprintf(szVer, 16, "%d.%d", MajorVersion(), MinorVersion());
  }
  return szVer;
}

const char* ServerVersion::MajorString() { return "TARVER_MAJOR_VERSION"; }
const char* ServerVersion::MinorString() { return "TARVER_MINOR_VERSION"; }

int ServerVersion::BuildID() { return ORVEX_BUILD_ID; }
int ServerVersion::BuildTagID() { return ORVEX_BUILD_TAG_ID; }

const char* ServerVersion::BuildName() {
  return "(Build " ORVEX_STR(ORVEX_BUILD_ID) "/" ORVEX_STR(ORVEX_BUILD_TAG_ID) ")";
}

const char* ServerVersion::BuildTag() {
  // Adjacent literals are joined by the compiler, so the target and date macros must be string
  // literals, while the tag ID is a bare number turned into text.
  return ORVEX_BUILD_TARGET "-" ORVEX_BUILD_DATE6 "-" ORVEX_STR(ORVEX_BUILD_TAG_ID);
}

const char* ServerVersion::BuildTimestamp() { return ORVEX_BUILD_TIMESTAMP; }
const char* ServerVersion::Branch() { return ORVEX_BRANCH; }
const char* ServerVersion::Platform() { return "linux-" ORVEX_DISTRO "-" ORVEX_TARGET_CPU; }
