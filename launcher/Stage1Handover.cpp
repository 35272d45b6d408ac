#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher/Stage1.h"
#include "package/PackageFormat.h"

namespace {

const int kPathSize = 1024;

// Systems that no longer have "python" have "python3".
const char kPython[] = "python";
const char kPython3[] = "python3";

const char kPackageDigestVariable[] = "ORVEX_PACKAGE_DIGEST";

// The second stage learns which package it came from: the hex SHA-256 of the
// package's payload archive, as the record holds it, in
// ORVEX_PACKAGE_DIGEST (set only when the record is known; an inherited one
// is dropped so that it never names another package).
void ExportPackageDigest(int bHaveLayout, const PackageLayout& layout) {
  if (!bHaveLayout) {
    unsetenv(kPackageDigestVariable);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  char szHex[2 * sizeof layout.abArchiveDigest + 1];
  for (size_t i = 0; i < sizeof layout.abArchiveDigest; ++i) {
    szHex[2 * i] = kHex[layout.abArchiveDigest[i] >> 4];
    szHex[2 * i + 1] = kHex[layout.abArchiveDigest[i] & 15];
  }
  szHex[sizeof szHex - 1] = '\0';
  setenv(kPackageDigestVariable, szHex, 1);
}

}  // namespace

void Stage1::RunSecondStage(int argc, char** argv) {
  fflush(nullptr);

  // The program gets argv[1..] after its own path; an interpreter gets its
  // name and the script's path first.
  const int nRest = argc > 1 ? argc - 1 : 0;
  char** pProgramArgs = new char*[nRest + 2];
  char** pScriptArgs = new char*[nRest + 3];
  for (int i = 0; i < nRest; ++i) {
    pProgramArgs[1 + i] = argv[1 + i];
    pScriptArgs[2 + i] = argv[1 + i];
  }
  pProgramArgs[1 + nRest] = nullptr;
  pScriptArgs[2 + nRest] = nullptr;
  ExportPackageDigest(m_bHaveLayout, m_layout);

  if (EnterWorkDir() == 0) {
    char szPath[kPathSize];
    struct stat st;
    // Each path is "./" and the form's name, so the search path plays no
    // part for the program; an interpreter is found through it.
    for (const SecondStageForm* p = PackageFormat::SecondStageForms(); p->szPath != nullptr; ++p) {
      snprintf(szPath, sizeof szPath, "./%s", p->szPath);
      if (stat(szPath, &st) != 0) continue;
      if (p->szInterpreter == nullptr) {
        chmod(szPath, 0755);
        pProgramArgs[0] = szPath;
        execv(szPath, pProgramArgs);
      } else {
        pScriptArgs[0] = const_cast<char*>(p->szInterpreter);
        pScriptArgs[1] = szPath;
        execvp(p->szInterpreter, pScriptArgs);
        if (errno == ENOENT && strcmp(p->szInterpreter, kPython) == 0) {
          pScriptArgs[0] = const_cast<char*>(kPython3);
          execvp(kPython3, pScriptArgs);
        }
      }
    }
  }

  delete[] pProgramArgs;
  delete[] pScriptArgs;
  if ((m_nFlags & kSilent) == 0) printf("Warning: second stage installer not found!\n");
  fflush(nullptr);
}

// By its descriptor the directory is the one made, even when its name now
// leads elsewhere; only a caller that made none goes by the name.
int Stage1::EnterWorkDir() const {
  return m_nWorkDirFd >= 0 ? fchdir(m_nWorkDirFd) : chdir(g_szTmpDir);
}
