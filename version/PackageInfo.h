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
};

#endif  // VERSION_PACKAGEINFO_H_
