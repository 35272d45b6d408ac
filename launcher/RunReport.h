// RunReport: what one run of the launcher says, and how it ends when a step
// fails or an interruption came.
//
// Private to the launcher. The launcher's steps end the run from where the
// failure is found, through this one object: it removes the work of the run
// first where the run's state asks for it (WorkFiles::Remove), prints the
// message through Stage1::Bail and ends the process. Messages begin with a
// newline and "Error: "; a silent run (the Stage1's flags) prints none.
// Single-threaded.
#ifndef LAUNCHER_RUNREPORT_H_
#define LAUNCHER_RUNREPORT_H_

class Stage1;

namespace launcher_internal {

class WorkFiles;

// Texts of the launcher's own commands and paths hold at most this many
// bytes, the terminator included.
constexpr int kTextSize = 1024;

class RunReport {
 public:
  // Reports for pStage1 (through its Bail) and removes work's files when a
  // failure asks for it; neither is owned, both outlive this object. Not
  // silent; a failure ends with exit(-1) (255), a damaged package too.
  RunReport(Stage1* pStage1, WorkFiles& work);
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Silent: Say prints nothing. The failures' messages go through
  // Stage1::Bail, which prints them unless the Stage1's own flags are silent.
  void SetSilent(bool bSilent) { m_bSilent = bSilent; }
  bool Silent() const { return m_bSilent; }

  // The statuses of Fail and of FailDamaged from here on (-1 for both after
  // construction; a package option gives its own).
  void SetStatuses(int nFailStatus, int nDamagedStatus);
  void SetFailStatus(int nFailStatus) { m_nFailStatus = nFailStatus; }

  // From here on Fail removes the work first (WorkFiles::Remove), as for a
  // listing or an extraction into a directory; false: it leaves it.
  void SetRemoveOnFail(bool bRemove) { m_bRemoveOnFail = bRemove; }

  // Prints unless silent, and flushes every output stream.
  __attribute__((format(printf, 2, 3))) void Say(const char* szFormat, ...) const;

  // Ends the run with the Fail status: "\nError: ", the formatted text,
  // " (<system's message for nErrno>)" unless nErrno is 0, and a newline,
  // through Stage1::Bail, after removing the work when SetRemoveOnFail asks.
  [[noreturn]] __attribute__((format(printf, 3, 4))) void Fail(int nErrno, const char* szFormat,
                                                               ...);

  // The package cannot be trusted: says so and what to do about it, with
  // the damaged status.
  [[noreturn]] void FailDamaged(const char* szWhy);

  // The same once the unpacking has begun: the unpack command's processes
  // are ended and waited for, "xxextract.tmp" and the work directory
  // removed (WorkFiles::Remove), then FailDamaged.
  [[noreturn]] void FailDamagedLate(const char* szWhy);

  // Ends the process through Stage1::Bail(nStatus, szMessage) as it is,
  // nothing removed.
  [[noreturn]] void Bail(int nStatus, const char* szMessage);

  // Returns when no interruption came (ShellCommand::Interruption); else
  // removes the work (WorkFiles::Remove: the last command's processes are
  // ended and waited for, "xxextract.tmp" and the partly unpacked
  // "./ovsetup" removed), says a newline and ends the process with 128 +
  // the signal's number.
  void CheckInterrupted();

 private:
  Stage1* m_pStage1;
  WorkFiles& m_work;
  bool m_bSilent;
  bool m_bRemoveOnFail;
  int m_nFailStatus;     // exit(-1): 255 in a run
  int m_nDamagedStatus;  // the status of FailDamaged
};

}  // namespace launcher_internal

#endif  // LAUNCHER_RUNREPORT_H_
