// SecondStageCheck: whether the launcher of a package can start its second
// stage, told before the package is written.
//
// A payload must hold one of the second-stage forms of the package format
// (PackageFormat::SecondStageForms) as a file where the launcher looks for
// it, and its program form "Bin/setup", when that is an ELF executable, must
// be one for the launcher's machine: the launcher tries the program first.
// A ready archive is looked into with its tag's own tools, as the launcher
// unpacks it. Messages go to standard error through Fail; results are
// OvpackStatus values.
#ifndef TOOLS_OVPACK_SECONDSTAGECHECK_H_
#define TOOLS_OVPACK_SECONDSTAGECHECK_H_

#include <string>

#include "tools/ovpack/ElfIdent.h"

struct PackageTag;

class SecondStageCheck {
 public:
  SecondStageCheck() = delete;

  // The payload tree at dir, for a launcher of the machine launcher.
  // Returns kOvpackOk, or kOvpackFailed with a message naming the tree (no
  // form) or the program and both machines.
  static int Tree(const std::string& dir, const ElfIdent& launcher);

  // The ready archive at path (open at fd, nSize bytes) of the tag, whose
  // tar listing (one name a line, as "tar -tf" prints it) is the file open
  // at listingFd; a zip archive's names are read from its own directory.
  // Reads the program form's first bytes with the tag's tools when it is
  // there. Returns kOvpackOk, or kOvpackFailed with a message naming the
  // archive (no form) or the program, the archive and both machines. No
  // child outlives the call.
  static int Archive(const std::string& path, int fd, long long nSize, const PackageTag& tag,
                     int listingFd, const ElfIdent& launcher);
};

#endif  // TOOLS_OVPACK_SECONDSTAGECHECK_H_
