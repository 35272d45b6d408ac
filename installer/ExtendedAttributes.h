// ExtendedAttributes: carries a file's extended attributes (its "user.*"
// attributes, and its POSIX ACLs, which are the attributes
// "system.posix_acl_access" and "system.posix_acl_default") over to the file
// that replaces it, as its mode and owner are.
//
// Results: 0/-1; nothing here prints. Attributes that cannot be set on the
// new file (a "security.*" or "trusted.*" attribute for an ordinary user, a
// file system without attributes) are skipped and named for the caller's
// warning. Safe from any thread.
#ifndef INSTALLER_EXTENDEDATTRIBUTES_H_
#define INSTALLER_EXTENDEDATTRIBUTES_H_

#include <string>
#include <vector>

class ExtendedAttributes {
 public:
  // Copies every extended attribute of the open file nFromFd onto the open
  // file nToFd (an attribute of the same name there is replaced). Each
  // attribute that could not be read or set is appended to *pSkipped as
  // "<name> (<reason>)". 0 when the attributes could be listed (also when
  // some were skipped, or nFromFd's file system has none); -1 with errno set
  // when they cannot be listed.
  static int Copy(int nFromFd, int nToFd, std::vector<std::string>* pSkipped);
};

#endif  // INSTALLER_EXTENDEDATTRIBUTES_H_
