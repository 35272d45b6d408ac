#include "credentials/PasswordTool.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "sys/Descriptor.h"
#include "sys/SystemRandom.h"
#include "credentials/md5.h"

namespace {

void AppendText(OV_md5_state* pms, const char* sz) {
  OV_md5_append(pms, reinterpret_cast<const uint8_t*>(sz), static_cast<int32_t>(strlen(sz)));
}

}  // namespace

int PasswordTool::PasswordIsOK(const char* /*szUser*/, const char* szPassword) {
  return szPassword != nullptr && szPassword[0] != '\0' ? 1 : 0;
}

int PasswordTool::UserNameIsOK(const char* szUser) {
  if (szUser == nullptr || szUser[0] == '\0') return 0;
  if (strcmp(szUser, ".") == 0 || strcmp(szUser, "..") == 0) return 0;
  return strchr(szUser, '/') == nullptr ? 1 : 0;
}

// The characters are drawn from the system's cryptographic generator, not
// from random(): the latter's 32-bit seed is narrowed down by anything else
// drawn from it that somebody can see, and its passwords could then be
// guessed.
char PasswordTool::GenerateRandomPasswordChar() {
  static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyz23456789";
  const unsigned nAlphabet = sizeof kAlphabet - 1;
  // Bytes from the largest multiple of 33 on are drawn again, so that each
  // character is equally likely (231 = 7 * 33).
  const unsigned nLimit = 256 / nAlphabet * nAlphabet;
  for (;;) {
    unsigned char b;
    if (SystemRandom::Fill(&b, 1) != 0) return '\0';
    if (b < nLimit) return kAlphabet[b % nAlphabet];
  }
}

char* PasswordTool::GenerateRandomPassword() {
  char* sz = new char[16];
  for (int i = 0; i < 6; ++i) {
    sz[i] = GenerateRandomPasswordChar();
    if (sz[i] == '\0') {
      delete[] sz;
      return nullptr;
    }
  }
  sz[6] = '\0';
  return sz;
}

// The joined text is digested piece by piece, so no length limit applies and
// no buffer can overflow; the digest is that of "user:realm:password".
char* PasswordTool::MakePasswordEntry(const char* szUser, const char* szRealm,
                                      const char* szPassword, char* szDigest) {
  OV_md5_state state;
  OV_md5_init(&state);
  AppendText(&state, szUser);
  AppendText(&state, ":");
  AppendText(&state, szRealm);
  AppendText(&state, ":");
  AppendText(&state, szPassword);
  return OV_MD5End(&state, szDigest);
}

int PasswordTool::AddPasswordFileEntry(const char* szDbDir, const char* szUser,
                                       const char* szPassword, const char* szRealm) {
  if (!UserNameIsOK(szUser) || szDbDir == nullptr || szPassword == nullptr) return -1;

  char szPath[1024];
  int nPath = snprintf(szPath, sizeof szPath, "%s/users/%s", szDbDir, szUser);
  if (nPath < 0 || static_cast<size_t>(nPath) >= sizeof szPath) return -1;

  // The old entry goes first; a link standing there is removed, not followed.
  // The new file is then created only if nothing took its place, never
  // through a link, and readable by its owner alone since it holds a secret.
  unlink(szPath);
  int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;

  char szDigest[33];
  const char* szEntry = szPassword;
  if (szRealm != nullptr && szRealm[0] != '\0') {
    szEntry = MakePasswordEntry(szUser, szRealm, szPassword, szDigest);
  }
  int nResult = Descriptor::WriteAll(fd, szEntry, strlen(szEntry));
  if (nResult == 0) nResult = Descriptor::WriteAll(fd, ";*;1\n", 5);
  if (close(fd) != 0) nResult = -1;
  // A half-written entry would not read as the password it was meant to be.
  if (nResult != 0) unlink(szPath);
  return nResult;
}
