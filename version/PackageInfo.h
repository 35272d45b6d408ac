// PackageInfo: the installer package's name, version string and help text.
//
// Static accessors only; the texts are owned by the program and never
// released. The version string is built on first use, without locking.
#ifndef VERSION_PACKAGEINFO_H_
#define VERSION_PACKAGEINFO_H_

class PackageInfo {
 public:
  PackageInfo() = delete;

  // The product name (ServerVersion::ProductName).
  static const char* Name();
  // "Orvex Server (Larkspur) (<version number>)": built on first use, the
  // same pointer on every call.
  static const char* VersionString();
  // The 17-line help text of both command lines, each line ending with a
  // newline.
  static const char* CommandLineHelpString();
};

#endif  // VERSION_PACKAGEINFO_H_
