// PackageInfo: the installer package's name, version string and help text,
// its work directory and its EULA acceptance values: the facts that the
// launcher and the second-stage installer share.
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
  // "\n<VersionString()> Installer", the version banner of both stages:
  // built on first use, the same pointer on every call, never released.
  static const char* VersionBanner();
  // The 17-line help text of both command lines, each line ending with a
  // newline.
  static const char* CommandLineHelpString();

  // The work directory, into which the launcher unpacks the payload and in
  // which the second stage runs: "./ovsetup", relative to the directory in
  // which the package starts; WorkDirName is its name alone, "ovsetup".
  static const char* WorkDirPath();
  static const char* WorkDirName();

  // The EULA acceptance values, taken by both command lines as the value of
  // the silent and progress-only options: 1 when sz is exactly the numeric
  // code "4838" or the phrase (byte for byte, case and blanks included),
  // else 0.
  static int IsEulaAcceptance(const char* sz);

  // The options of the two command lines. IsOptionForm gives 1 when sz is
  // exactly one of the forms of nOption (byte for byte), else 0. Both
  // command lines take the same forms, except that only the launcher
  // answers "-?" to a help request (kLauncherHelpOption); the second stage's
  // own options (destination, config file, no backup, debug, unsafe install
  // directory) are the installer's alone.
  enum Option {
    kVersionOption,           // "--version", "-v"
    kHelpOption,              // "--help", "-h", "/?"
    kLauncherHelpOption,      // "--help", "-h", "-?", "/?"
    kSilentOption,            // "--silent", "-s", "/s"
    kProgressOption,          // "--progress-only", "-p"
    kDestOption,              // "--destination", "--dest", "-dest", "-d"
    kCfgOption,               // "-cfg"
    kNoBackupOption,          // "--no-backup", "--nb", "-nb"
    kDebugOption,             // "--debug"
    kUnsafeInstallDirOption,  // "--unsafe-install-dir"
  };
  static int IsOptionForm(const char* sz, Option nOption);
};

#endif  // VERSION_PACKAGEINFO_H_
