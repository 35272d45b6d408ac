/*
 * Turns keygen's arguments into two new files: ParseKeygenArgs reads the options, MinisignKey
 * makes the pair and its texts, KeyPassword supplies the password, and WriteNewFile stores each
 * text. The cheap refusals come first: a bad command line, then a path that is already taken, and
 * only after those is a key made or a password asked for. The secret key file is written before
 * the public one and removed again when the public one cannot be written.
 */
#include "tools/ovpack/KeyCommand.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys/Descriptor.h"
#include "tools/ovpack/KeyPassword.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/OvpackStatus.h"

namespace {

const char kKeygenHelp[] =
    "Usage: ovpack keygen -o NAME [--unencrypted | --password-fd N]\n"
    "\n"
    "Makes an Ed25519 signing key pair in minisign's formats: the secret key\n"
    "NAME.key (mode 0600) and the public key NAME.pub, for \"ovpack build --sign\",\n"
    "\"ovpack sign\", \"ovpack verify --key\" and \"minisign -V\". Refuses when\n"
    "either file exists. Keep a real release key off the build machine.\n"
    "\n"
    "  -o, --output NAME  the key pair to write\n"
    "  --password-fd N    read the password that encrypts the secret key from\n"
    "                     descriptor N (up to a newline); else it comes from the\n"
    "                     environment variable OVPACK_KEY_PASSWORD, else it is\n"
    "                     asked twice on the terminal; never from the command line\n"
    "  --unencrypted      write the secret key without a password (a throw-away\n"
    "                     key, as a build or CI makes)\n";

// Writes text into a new file at path with mode. Returns an OvpackStatus.
int WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
  // O_EXCL makes open fail when the name is already taken, even if it appeared after Keygen's
  // lstat check. The umask can still remove bits from mode: 0644 under umask 077 becomes 0600.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(kOvpackFailed, "cannot create %s (%s)", path.c_str(), strerror(errno));
  const bool bOk = Descriptor::WriteAll(fd, text.data(), text.size()) == 0 && fsync(fd) == 0;
  // Kept here because the close and unlink below may change errno.
  const int nErrno = errno;
  // close stands first in the condition so that the descriptor is closed even when the write
  // failed. A failing close counts as a failed write, and the partial file is removed.
  if (close(fd) != 0 || !bOk) {
    unlink(path.c_str());
    return Fail(kOvpackFailed, "cannot write %s (%s)", path.c_str(),
                strerror(bOk ? errno : nErrno));
  }
  return kOvpackOk;
}

// The arguments of keygen. Returns kOvpackOk, or kOvpackUsage with the
// message printed.
int ParseKeygenArgs(int argc, char** argv, std::string& name, bool& bUnencrypted, int& nFd) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool bValued = arg == "-o" || arg == "--output" || arg == "--password-fd";
    if (arg == "--unencrypted") {
      bUnencrypted = true;
    } else if (bValued && i + 1 >= argc) {
      return Fail(kOvpackUsage, "keygen: %s needs a value", arg.c_str());
    } else if (arg == "--password-fd") {
      if (KeyCommand::ParsePasswordFd("keygen", argv[++i], nFd) != kOvpackOk) return kOvpackUsage;
    } else if (bValued) {
      name = argv[++i];
    } else {
      return Fail(kOvpackUsage, "keygen: unknown argument %s (see ovpack keygen --help)",
                  arg.c_str());
    }
  }
  if (name.empty()) return Fail(kOvpackUsage, "keygen: -o NAME is required");
  // nFd stays -1 until --password-fd sets it, so descriptor 0 counts as given.
  if (bUnencrypted && nFd >= 0) {
    return Fail(kOvpackUsage, "keygen: --unencrypted takes no password");
  }
  return kOvpackOk;
}

}  // namespace

const char* KeyCommand::HelpText() { return kKeygenHelp; }

int KeyCommand::ParsePasswordFd(const char* szCommand, const char* szValue, int& nFd) {
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old value would look like an overflow.
  errno = 0;
  const long n = strtol(szValue, &end, 10);
  // An empty value needs its own test, since strtol then leaves end at the terminating NUL, just
  // as after a full parse. "3x" is refused because end stops at the x, and the INT_MAX bound keeps
  // the cast below from changing the number.
  if (*szValue == '\0' || *end != '\0' || errno != 0 || n < 0 || n > INT_MAX) {
    return Fail(kOvpackUsage, "%s: --password-fd takes a descriptor number, not \"%s\"", szCommand,
                szValue);
  }
  nFd = static_cast<int>(n);
  return kOvpackOk;
}

int KeyCommand::Keygen(int argc, char** argv) {
  std::string name;
  bool bUnencrypted = false;
  int nFd = -1;
  if (ParseKeygenArgs(argc, argv, name, bUnencrypted, nFd) != kOvpackOk) return kOvpackUsage;
  const std::string secretPath = name + ".key";
  const std::string publicPath = name + ".pub";
  struct stat st;
  for (const std::string* p : {&secretPath, &publicPath}) {
    // lstat does not follow links, so a dangling symbolic link counts as existing too.
    if (lstat(p->c_str(), &st) == 0) {
      return Fail(kOvpackFailed, "keygen: %s exists; ovpack does not overwrite a key", p->c_str());
    }
  }
  MinisignKey key;
  int rc = key.Generate();
  if (rc != kOvpackOk) return rc;
  std::string secretText;
  if (bUnencrypted) {
    rc = key.SecretKeyText(nullptr, 0, secretText);
  } else {
    KeyPassword password;
    password.SetFd(nFd);
    rc = password.Get(("Password for the new key " + secretPath + ": ").c_str(), true);
    if (rc != kOvpackOk) return rc;
    // SecretKeyText chooses encryption by a non-null pointer, not by the length, so an empty
    // password would otherwise be used as one.
    if (password.size() == 0) {
      return Fail(kOvpackFailed,
                  "keygen: the password is empty; give --unencrypted for a key without one");
    }
    rc = key.SecretKeyText(password.data(), password.size(), secretText);
  }
  if (rc != kOvpackOk) return rc;
  rc = WriteNewFile(secretPath, secretText, 0600);
  // Comes before the check of rc so that the text is wiped after a failed write too.
  sodium_memzero(&secretText[0], secretText.size());
  if (rc != kOvpackOk) return rc;
  rc = WriteNewFile(publicPath, key.PublicKeyText(), 0644);
  if (rc != kOvpackOk) {
    unlink(secretPath.c_str());
    return rc;
  }
  printf("Key id %s: secret key %s (%s), public key %s\n", key.KeyIdText().c_str(),
         secretPath.c_str(), bUnencrypted ? "not encrypted" : "encrypted", publicPath.c_str());
  return kOvpackOk;
}
