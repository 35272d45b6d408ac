// ServerVersion: the server product's names, version and build data.
//
// Every accessor is static and returns a constant fixed when the program was
// built. Texts are NUL-terminated, owned by the program and never released;
// callers neither change nor release them. Single-threaded: the one text built
// on first use (MajorMinorString) is built without locking.
#ifndef VERSION_SERVERVERSION_H_
#define VERSION_SERVERVERSION_H_

class ServerVersion {
 public:
  ServerVersion() = delete;

  // "Orvex Server".
  static const char* ProductName();
  // "(Larkspur)": the release name in parentheses.
  static const char* ReleaseName();
  // "Orvex Server (Larkspur)".
  static const char* FullProductName();
  // "medserver": the name of the server program.
  static const char* ExecutableName();

  // Four decimal numbers joined by "."; the first two are MajorVersion and
  // MinorVersion.
  static const char* VersionString();
  static int MajorVersion();
  static int MinorVersion();
  // "%d.%d" of the major and minor version; built on first use, the same
  // pointer on every call.
  static const char* MajorMinorString();
  static const char* MajorString();  // "TARVER_MAJOR_VERSION"
  static const char* MinorString();  // "TARVER_MINOR_VERSION"

  static int BuildID();     // the build number
  static int BuildTagID();  // the build tag number
  // "(Build <BuildID>/<BuildTagID>)".
  static const char* BuildName();
  // "<target>-<MMDDYY>-<BuildTagID>", the date being that of BuildTimestamp.
  static const char* BuildTag();
  // "YYYY/MM/DD hh:mm:ss" of the build (UTC).
  static const char* BuildTimestamp();
  // The source branch the build was made from.
  static const char* Branch();
  // "<os>-<distribution release>-<processor>", e.g. "linux-debian12-i386".
  static const char* Platform();
};

#endif  // VERSION_SERVERVERSION_H_
