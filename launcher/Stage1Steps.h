// The steps of Stage1::Main that are no object's: the package's own options
// and the lock of the start directory.
// Private to the launcher.
#ifndef LAUNCHER_STAGE1STEPS_H_
#define LAUNCHER_STAGE1STEPS_H_

#include "package/ProductTexts.h"

namespace launcher_internal {

class PackageFile;
class RunReport;
class WorkFiles;

// Stage1Package.cpp: answers the package's own options, recognised only as
// argv[1]: "--package-info", "--package-check", "--package-list" and
// "--package-extract DIR". Returns when argv[1] is none of them; else ends
// the process (0 when done; 1 when the package cannot be read or a tool
// failed; 3 when it is damaged or cut short, as ovpack verify says),
// silent but for the answer and the errors, the work removed on a
// failure. The second stage is never started.
void AnswerPackageOption(PackageFile& package, WorkFiles& work, RunReport& report, bool bHaveLayout,
                         const char* szProductFailure, const ProductTexts& product,
                         const char* szArchiveType, int argc, char** argv);

// Stage1Lock.cpp: one installation at a time in the current directory: the
// lock's descriptor stays open for the second stage and is kept from the
// commands. Ends the run through report.Fail when another one is running
// there, or when "./ovsetup" or "xxextract.tmp" there belongs to another
// user (whose run it is, or was: the message names that user). When no
// lock can be taken at all, prints a warning (also when silent) and
// returns.
void LockCurrentDirectory(RunReport& report);

}  // namespace launcher_internal

#endif  // LAUNCHER_STAGE1STEPS_H_
