#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/Stage1.h"

namespace {

const char kSeparator[] = "/";
const char kSetupName[] = "Bin/setup";
const int kPathSize = 1024;

struct ScriptForm {
  const char* szFormat;
  const char* szInterpreter;
};
const ScriptForm kScriptForms[] = {
    {".%s%s.sh", "bash"},
    {".%s%s.pl", "perl"},
    {".%s%s.py", "python"},
};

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

  if (chdir(g_szTmpDir) == 0) {
    char szPath[kPathSize];
    struct stat st;
    snprintf(szPath, sizeof szPath, ".%s%s", kSeparator, kSetupName);
    if (stat(szPath, &st) == 0) {
      chmod(szPath, 0755);
      pProgramArgs[0] = szPath;
      execv(szPath, pProgramArgs);
    }
    for (const ScriptForm& form : kScriptForms) {
      snprintf(szPath, sizeof szPath, form.szFormat, kSeparator, kSetupName);
      if (stat(szPath, &st) != 0) continue;
      pScriptArgs[0] = const_cast<char*>(form.szInterpreter);
      pScriptArgs[1] = szPath;
      execvp(form.szInterpreter, pScriptArgs);
    }
  }

  delete[] pProgramArgs;
  delete[] pScriptArgs;
  if ((m_nFlags & kSilent) == 0) {
    printf("Warning: second stage installer not found!\n");
    fflush(nullptr);
  }
}
