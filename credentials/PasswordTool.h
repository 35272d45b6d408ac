// PasswordTool: password checks, random passwords and password-file entries.
//
// Static members only. Random characters come from the system's
// cryptographic generator (getrandom), never from random(): seeding or
// drawing from random() elsewhere does not change or reveal them.
// Results: 1/0 for yes/no, 0/-1 for done/failed.
#ifndef CREDENTIALS_PASSWORDTOOL_H_
#define CREDENTIALS_PASSWORDTOOL_H_

class PasswordTool {
 public:
  PasswordTool() = delete;

  // 1 when szPassword is not null and not empty, else 0. The user name is not
  // consulted.
  static int PasswordIsOK(const char* szUser, const char* szPassword);

  // 1 when szUser can name a file inside a password database's "users"
  // directory: not null, not empty, not "." or "..", and without a '/'.
  static int UserNameIsOK(const char* szUser);

  // One of the 33 password characters: 'a'-'z' without 'l', '2'-'9', each
  // equally likely. '\0' when the system's generator cannot be read.
  static char GenerateRandomPasswordChar();

  // A new 16-byte array holding 6 password characters and a NUL. The caller
  // owns it and releases it with delete[]. Null when the system's generator
  // cannot be read (a weaker password is never made instead).
  static char* GenerateRandomPassword();

  // Writes into szDigest (room for 33 bytes) the 32 lowercase hex digits of
  // MD5("user:realm:password"), HTTP Digest's H(A1). Returns szDigest.
  static char* MakePasswordEntry(const char* szUser, const char* szRealm, const char* szPassword,
                                 char* szDigest);

  // Replaces "<szDbDir>/users/<szUser>" with one line "<entry>;*;1\n", the
  // entry being the digest when szRealm is neither null nor empty, else the
  // password itself. The file is made anew with mode 0600, never through a
  // symbolic link. Returns 0 when the file was written, -1 when it could not
  // be created or written, or szUser fails UserNameIsOK (nothing is touched
  // then). Shows nothing.
  static int AddPasswordFileEntry(const char* szDbDir, const char* szUser, const char* szPassword,
                                  const char* szRealm);
};

#endif  // CREDENTIALS_PASSWORDTOOL_H_
