// The process entry of the launcher: reads the package's build constants from
// the record in this executable's data and hands them to Stage1::Main.
#include <cstdio>

#include "launcher/LauncherRecord.h"
#include "launcher/Stage1.h"

// The package's build constants; ovpack writes them into the executable file.
__attribute__((used)) volatile LauncherRecord g_LauncherRecord = {
    ORVEX_LAUNCHER_RECORD_MAGIC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0};

int main(int argc, char** argv) {
  // Through the volatile object: the values are those in the file, whatever
  // the compiler saw when it built the template.
  const volatile LauncherRecord& record = g_LauncherRecord;
  if (record.nFilled != kRecordFilled) {
    fprintf(stderr,
            "\nError: this is an empty launcher template, not an installer package; make a "
            "package from it with \"ovpack build\"\n");
    return 255;
  }
  static char szTag[sizeof record.szTag + 1];
  for (size_t i = 0; i < sizeof record.szTag; ++i) szTag[i] = record.szTag[i];

  Stage1* pStage1 = new Stage1;
  pStage1->Main(record.nArchiveSize, record.nDecompressorSize, szTag, argc, argv);
}
