// KeyCommand: "ovpack keygen", which makes a signing key pair in minisign's
// formats (MinisignKey).
//
// "ovpack keygen -o NAME" writes the secret key NAME.key (mode 0600) and the
// public key NAME.pub, and refuses when either exists. The secret key is
// encrypted with a password (KeyPassword: --password-fd N, the environment
// variable, or asked twice on the terminal) unless --unencrypted is given.
// Prints the key id and the two paths on standard output.
#ifndef TOOLS_OVPACK_KEYCOMMAND_H_
#define TOOLS_OVPACK_KEYCOMMAND_H_

class KeyCommand {
 public:
  KeyCommand() = delete;

  // Runs "ovpack keygen" with the arguments after "keygen". Returns an
  // OvpackStatus (kOvpackUsage for a bad command line); messages go to
  // standard error. Writes nothing on any failure.
  static int Keygen(int argc, char** argv);

  // The text of "ovpack keygen --help".
  static const char* HelpText();

  // Parses the value of --password-fd: a descriptor number from 0 up.
  // Returns kOvpackOk with nFd set, or kOvpackUsage with the message
  // (naming szCommand) printed.
  static int ParsePasswordFd(const char* szCommand, const char* szValue, int& nFd);
};

#endif  // TOOLS_OVPACK_KEYCOMMAND_H_
