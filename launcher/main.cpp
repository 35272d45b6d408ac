// The process entry of the launcher: reads the package's build constants from
// the record in this executable's data and hands them to Stage1::Main.
#include <cstdio>

#include "launcher/Stage1.h"
#include "package/LauncherRecord.h"
#include "package/PackageFormat.h"

// The package's build constants; ovpack writes them into the executable file.
__attribute__((used)) volatile LauncherRecord g_LauncherRecord = {ORVEX_LAUNCHER_RECORD_MAGIC,
                                                                  0,
                                                                  0,
                                                                  {0, 0, 0, 0, 0, 0, 0, 0},
                                                                  0,
                                                                  0,
                                                                  {0},
                                                                  {0},
                                                                  0,
                                                                  0,
                                                                  0,
                                                                  0,
                                                                  {0},
                                                                  {0},
                                                                  {0},
                                                                  {0},
                                                                  {{0}, {0}, {0}, {0}, {0}, {0}}};

int main(int argc, char** argv) {
  // Through the volatile object: the values are those in the file, whatever
  // the compiler saw when it built the template.
  unsigned char abRecord[sizeof g_LauncherRecord];
  const volatile unsigned char* pRecord =
      reinterpret_cast<const volatile unsigned char*>(&g_LauncherRecord);
  for (size_t i = 0; i < sizeof abRecord; ++i) abRecord[i] = pRecord[i];

  PackageLayout layout;
  const int nState = PackageFormat::ParseRecord(abRecord, sizeof abRecord, layout);
  if (nState == PackageFormat::kEmptyRecord) {
    fprintf(stderr,
            "\nError: this is an empty launcher template, not an installer package; make a "
            "package from it with \"ovpack build\"\n");
    return 255;
  }
  static char szTag[sizeof layout.szTag];
  for (size_t i = 0; i < sizeof szTag; ++i) szTag[i] = layout.szTag[i];

  // A damaged record (or one of another version) gives no layout, and Main
  // refuses the package once it knows whether to be silent.
  Stage1* pStage1 = new Stage1;
  if (nState == PackageFormat::kFilledRecord && layout.nVersion == kLauncherRecordVersion) {
    pStage1->SetPackageLayout(layout);
  }
  pStage1->Main(layout.nArchiveSize, layout.nDecompressorSize, szTag, argc, argv);
}
