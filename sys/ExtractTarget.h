// ExtractTarget: whether a directory may receive a package's tree, for
// ovpack extract and the launcher's --package-extract.
//
// Static members only.
#ifndef SYS_EXTRACTTARGET_H_
#define SYS_EXTRACTTARGET_H_

class ExtractTarget {
 public:
  ExtractTarget() = delete;

  // Checks the directory open at fd (the caller keeps it): one of this
  // process's user, which nobody else can write to, and empty. Returns null
  // when it will do, else why not ("not a directory", "the directory
  // belongs to another user", "others can write to the directory", "the
  // directory cannot be read", "the directory is not empty").
  static const char* WhyUnfit(int fd);
};

#endif  // SYS_EXTRACTTARGET_H_
