// InstallDirTrust: whether a user other than root could change what an
// install directory's path leads to, and so swap what root installs (say
// "Bin/") between the moment it is put in place and the moment it is run.
//
// The walk goes from "/" down the path, resolving links itself. Every
// directory of which an entry is used, and the install directory at the
// end, must be owned by root and writable by nobody else. A directory that
// its group or every user may write counts as unsafe, whatever the group,
// root's own (gid 0) included: a member of root's group is not root, and on
// a directory with an access list the group bits are the list's mask, so
// they are the only sign of the users the list lets write.
//
// Where an ancestor has the sticky bit (such as /tmp), the others who may
// write it can only make, rename and remove entries of their own: it is
// then safe when the entry used in it is owned by root, and the entry's
// owner is named otherwise. The install directory itself must not be
// writable by others even with the sticky bit, since they could put entries
// of their own beside the installation. A link is followed as the system
// would: it is as safe as the directory that holds it (and, in a sticky
// one, its owner), and the path it names is walked from "/" or from the
// directory holding it. ".." goes back to the directory above, without
// using any entry of the one it leaves.
//
// An install directory that does not exist yet is judged by the walk up to
// its nearest existing ancestor, since the installer makes the rest itself
// with mode 0755. Under a sticky ancestor another user may make the missing
// name first: the caller makes it with mkdir(2), which fails on an existing
// name, and takes EEXIST as a failure (or checks again once it exists).
//
// Static members only. Single-threaded (the user and group names come from
// getpwuid and getgrgid).
#ifndef INSTALLER_INSTALLDIRTRUST_H_
#define INSTALLER_INSTALLDIRTRUST_H_

#include <string>

class InstallDirTrust {
 public:
  InstallDirTrust() = delete;

  // Checks szInstallDir, an absolute path, when the process runs as root
  // (effective uid 0). Returns 1 when no other user can change what the path
  // leads to; 0 when one can, *pReason then naming the first directory or
  // link of the walk that lets them and who that is ("/srv/inst is owned by
  // user nobody", "/srv is writable by group staff", "/srv/shared is
  // writable by every user"); -1 with errno set when it cannot be told
  // (*pReason as "<path>: <strerror>", or "<path> is not an absolute path").
  // *pReason is cleared on 1. pReason may be null. Prints nothing.
  //
  // A process that does not run as root gets 1 without any check: what it
  // installs runs with its own user's rights, which that user chose to
  // share with whoever may write the directory it picked. Root's rights are
  // the ones a stranger's directory must not hand out.
  static int Check(const std::string& szInstallDir, std::string* pReason);
};

#endif  // INSTALLER_INSTALLDIRTRUST_H_
