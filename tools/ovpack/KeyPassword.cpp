#include "tools/ovpack/KeyPassword.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sys/Descriptor.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"

namespace {

// OVPACK_KEY_PASSWORD's value as ovpack started, out of the environment.
char* g_pEnvironmentPassword = nullptr;
size_t g_nEnvironmentPassword = 0;

// A password buffer of kMaxPassword + 1 bytes that libsodium wipes when
// freed; null when no memory could be had.
char* NewBuffer() {
  if (sodium_init() < 0) return nullptr;
  return static_cast<char*>(sodium_malloc(KeyPassword::kMaxPassword + 1));
}

// Reads one line (without its newline) from fd into p, at most kMaxPassword
// bytes. Returns its length, -1 when a read failed (errno set; EINTR once
// an interruption is pending), -2 when the line is too long.
long ReadLine(int fd, char* p) {
  size_t n = 0;
  for (;;) {
    char c;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR && Interruption::Pending() == 0) continue;
    if (got < 0) return -1;
    if (got == 0 || c == '\n') return static_cast<long>(n);
    if (n == KeyPassword::kMaxPassword) return -2;
    p[n++] = c;
  }
}

// Asks szPrompt on the terminal tty with echo off and reads the answer into
// p. Returns as ReadLine; the terminal's modes are restored in any case.
long AskTerminal(int tty, const char* szPrompt, char* p) {
  struct termios saved;
  const bool bTerminal = tcgetattr(tty, &saved) == 0;
  if (bTerminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  Descriptor::WriteAll(tty, szPrompt, strlen(szPrompt));
  const int nSaved = errno;
  const long n = ReadLine(tty, p);
  const int nReadErrno = errno;
  if (bTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
  Descriptor::WriteAll(tty, "\n", 1);
  errno = n == -1 ? nReadErrno : nSaved;
  return n;
}

}  // namespace

KeyPassword::~KeyPassword() {
  if (m_pData != nullptr) sodium_free(m_pData);
}

void KeyPassword::TakeEnvironment() {
  char* szValue = getenv(kEnvironmentVariable);
  if (szValue == nullptr) return;
  const size_t n = strlen(szValue);
  if (g_pEnvironmentPassword == nullptr) g_pEnvironmentPassword = NewBuffer();
  if (g_pEnvironmentPassword != nullptr) {
    g_nEnvironmentPassword = n <= kMaxPassword ? n : kMaxPassword + 1;
    memcpy(g_pEnvironmentPassword, szValue, n <= kMaxPassword ? n : 0);
  }
  // The environment's copy goes too, not only the variable.
  sodium_memzero(szValue, n);
  unsetenv(kEnvironmentVariable);
}

int KeyPassword::Get(const char* szPrompt, bool bConfirm) {
  if (m_pData == nullptr) m_pData = NewBuffer();
  if (m_pData == nullptr) return Fail(kOvpackFailed, "cannot hold a password: out of memory");
  m_nSize = 0;
  if (m_nFd >= 0) {
    const long n = ReadLine(m_nFd, m_pData);
    if (n == -2) {
      return Fail(kOvpackFailed, "the password on descriptor %d is longer than %zu bytes", m_nFd,
                  kMaxPassword);
    }
    if (n < 0) {
      return Fail(kOvpackFailed, "cannot read the password from descriptor %d (%s)", m_nFd,
                  strerror(errno));
    }
    m_nSize = static_cast<size_t>(n);
    return kOvpackOk;
  }
  if (g_pEnvironmentPassword != nullptr) {
    if (g_nEnvironmentPassword > kMaxPassword) {
      return Fail(kOvpackFailed, "the password in %s is longer than %zu bytes",
                  kEnvironmentVariable, kMaxPassword);
    }
    memcpy(m_pData, g_pEnvironmentPassword, g_nEnvironmentPassword);
    m_nSize = g_nEnvironmentPassword;
    return kOvpackOk;
  }
  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) {
    return Fail(kOvpackFailed,
                "the secret key is encrypted and there is no terminal to ask its password on: "
                "give --password-fd N or set %s",
                kEnvironmentVariable);
  }
  long n = AskTerminal(tty, szPrompt, m_pData);
  if (n >= 0 && bConfirm) {
    char* pAgain = NewBuffer();
    const long nAgain = pAgain == nullptr ? -1 : AskTerminal(tty, "Again: ", pAgain);
    if (nAgain >= 0 &&
        (nAgain != n || sodium_memcmp(pAgain, m_pData, static_cast<size_t>(n)) != 0)) {
      n = -3;
    } else if (nAgain < 0) {
      n = nAgain;
    }
    if (pAgain != nullptr) sodium_free(pAgain);
  }
  const int nErrno = errno;
  close(tty);
  if (n == -3) return Fail(kOvpackFailed, "the two passwords differ");
  if (n == -2) return Fail(kOvpackFailed, "the password is longer than %zu bytes", kMaxPassword);
  if (n < 0) {
    return Fail(kOvpackFailed, "cannot read the password from the terminal (%s)", strerror(nErrno));
  }
  m_nSize = static_cast<size_t>(n);
  return kOvpackOk;
}
