// InstallManifest: the record an install leaves in its install directory of
// what it installed, and its reader. A staged install writes it into the
// staged tree, so that it is swapped in with the tree it describes and put
// back with the earlier tree when the swap is undone (see StagedInstall).
//
// The file "<install dir>/.orvex-manifest" is UTF-8 text (bytes as they are),
// lines ended by a line feed, made for line-by-line readers (C++, a shell,
// Python's str.split):
//
//   # Orvex installation manifest: what the last install put here.
//   OrvexManifest=1
//   Product=<product name>
//   Version=<version>
//   ArchiveDigest=<lowercase hex SHA-256 of the package's archive, or empty>
//   InstalledAt=<UTC time, YYYY-MM-DDTHH:MM:SSZ>
//   ConfigFile=<the server config file's name>
//   ConfigWritten=<hex SHA-256 of the config text this install wrote>
//   StopCommand=<argv of the command that stops the server, tab-separated,
//                each escaped as a path is; only when the installer set one>
//   MadeInstallDir=1          (only when the first install made the directory)
//   [Settings]
//   <Name>=<Value>            (one a line: the installer config file syntax)
//   [Entries]
//   <type>\t<mode>\t<size>\t<sha256>\t<path>
//
// Header lines are "<Name>=<Value>" up to "[Settings]"; lines beginning with
// '#' and empty lines are comments anywhere. The settings are the chosen
// settings without any password, under the keys the installer config file
// reads ("DefInstallPath", "AdminPort", ...), so "-cfg" can read them back.
// Each entry line has five fields separated by tabs, the path last:
//   type    "dir", "file", "link", "other" (a device, fifo or socket),
//           "data" (a data entry of the users, StagedInstall::AddDataEntry)
//           or "accounts" (a password database, merged with the users'
//           accounts on every install); the last two carry no mode, size or
//           digest ("-"), since they change as the server runs.
//   mode    the permission bits in octal ("0755"), "-" for data/accounts.
//   size    bytes (a link: the length of its target), "-" for a directory.
//   sha256  lowercase hex of the contents (a link: of its target text),
//           "-" for a directory or "other".
//   path    relative to the install directory, '/'-separated; a tab, line
//           feed or backslash in a name is written "\t", "\n", "\\".
// An entry that an upgrade carried over from the earlier installation (the
// administrator added it; see StagedInstall) has a sixth field, "added"; so
// has every entry below it. Entries come sorted by path, a directory before
// what it holds. Readers
// ignore header names and entry types they do not know (later formats add,
// never change, fields: a reader takes the first five and ignores more).
//
// Results: 0/-1; nothing here prints. Single-threaded.
#ifndef INSTALLER_INSTALLMANIFEST_H_
#define INSTALLER_INSTALLMANIFEST_H_

#include <string>
#include <utility>
#include <vector>

class InstallManifest {
 public:
  // The file's name inside the install directory.
  static const char kFileName[];

  struct Entry {
    std::string szType;    // "dir", "file", "link", "other", "data", "accounts"
    int nMode;             // permission bits; -1 for data and accounts
    long long nSize;       // -1 where the format writes "-"
    std::string szSha256;  // "" where the format writes "-"
    std::string szPath;    // relative to the install directory
    bool bAdded;           // carried over from the earlier installation
  };

  InstallManifest();

  // Header fields ("" when not given).
  std::string m_szProduct;
  std::string m_szVersion;
  std::string m_szArchiveDigest;
  std::string m_szInstalledAt;
  std::string m_szConfigFile;
  std::string m_szConfigWritten;
  // The stop command's argument vector as the installer gave it
  // (StagedInstall::SetStopCommand, placeholders not replaced); empty: none.
  std::vector<std::string> m_stopCommand;
  // 1 when the first install of this directory made it (so that taking the
  // installation away may remove it once empty); else 0.
  int m_bMadeDir;
  // Settings in file order; values hold no line feed.
  std::vector<std::pair<std::string, std::string>> m_settings;
  // Entries, sorted by path once Describe or Parse filled them.
  std::vector<Entry> m_entries;

  // Adds to m_entries every entry below szTree (the tree itself not
  // included), never following a link, with its kind, mode, size and
  // digest; entries whose top-level name is in kept are written by name
  // only, as szKeptType[i] ("data" or "accounts"), and what is below them is
  // not read; szSkip (a top-level name) is left out. Sorts m_entries.
  // 0, or -1 with *pWhy naming the entry that cannot be read and why.
  int Describe(const std::string& szTree,
               const std::vector<std::pair<std::string, std::string>>& kept,
               const std::string& szSkip, std::string* pWhy);

  // The file's text.
  std::string Text() const;

  // Reads a manifest's text into this object (replacing what it held).
  // 0, or -1 with *pWhy naming the line that is not of the format.
  int Parse(const std::string& szText, std::string* pWhy);

  // Reads the manifest of szInstallDir: 1 read, 0 there is none, -1 it
  // cannot be read or is not of the format (*pWhy says which and why).
  int Load(const std::string& szInstallDir, std::string* pWhy);

  // The entry of szPath, or null.
  const Entry* Find(const std::string& szPath) const;

  // The value of setting szName (compared without regard to case, as the
  // installer config file's keys are), or null.
  const std::string* Setting(const std::string& szName) const;

  // Lowercase hex SHA-256 of szText / of the file szPath (opened without
  // following a link): 0, or -1 with errno set.
  static std::string Sha256OfText(const std::string& szText);
  static int Sha256OfFile(const std::string& szPath, std::string* pHex);

 private:
  // One header line's name and value into its field; *pFormat set once the
  // format line is met. 0, or -1 with *pWhy for a format of another number.
  int ParseHeader(const std::string& szName, const std::string& szValue, bool* pFormat,
                  std::string* pWhy);
};

#endif  // INSTALLER_INSTALLMANIFEST_H_
