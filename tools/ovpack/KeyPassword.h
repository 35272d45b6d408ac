// KeyPassword: the password that opens an encrypted secret key, from where
// ovpack takes it, never from its command line.
//
// In this order: the file descriptor given with --password-fd N (read to
// its end or to the first newline, which is not part of the password); the
// environment variable OVPACK_KEY_PASSWORD; the controlling terminal
// (/dev/tty), asked with echo off. TakeEnvironment moves the variable's
// value out of the environment when ovpack starts, so that no program
// ovpack runs (tar, the compressors, the second-stage check) inherits it.
// Passwords are held in memory that libsodium wipes on release
// (sodium_malloc), and never printed. At most kMaxPassword bytes.
#ifndef TOOLS_OVPACK_KEYPASSWORD_H_
#define TOOLS_OVPACK_KEYPASSWORD_H_

#include <stddef.h>

class KeyPassword {
 public:
  static constexpr size_t kMaxPassword = 1024;
  // The environment variable that may hold the password.
  static constexpr const char* kEnvironmentVariable = "OVPACK_KEY_PASSWORD";

  KeyPassword() = default;
  KeyPassword(const KeyPassword&) = delete;
  KeyPassword& operator=(const KeyPassword&) = delete;
  // Wipes and frees the password.
  ~KeyPassword();

  // Moves OVPACK_KEY_PASSWORD's value into wiped memory and removes the
  // variable from the environment. Called once, before any child starts.
  static void TakeEnvironment();

  // Reads the password from fd (once Get asks) instead of the environment
  // or the terminal.
  void SetFd(int fd) { m_nFd = fd; }

  // Gets the password from the first source above into this object. On the
  // terminal, szPrompt is shown ("Password for ovpack.key: "), and with
  // bConfirm the password is asked a second time and must match. Returns
  // kOvpackOk, or an OvpackStatus with the message printed: no source (no
  // descriptor, no variable and no terminal), an unreadable descriptor, a
  // password longer than kMaxPassword, an interruption, or a second typing
  // that differs.
  int Get(const char* szPrompt, bool bConfirm);

  // The password once Get succeeded (not NUL-terminated), owned here.
  const char* data() const { return m_pData; }
  size_t size() const { return m_nSize; }

 private:
  char* m_pData = nullptr;  // sodium_malloc'ed, kMaxPassword + 1 bytes
  size_t m_nSize = 0;
  int m_nFd = -1;
};

#endif  // TOOLS_OVPACK_KEYPASSWORD_H_
