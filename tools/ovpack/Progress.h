// Progress: one line on standard error, redrawn in place, for a long
// stretch of bytes: "ovpack: packing  12.5 MiB of 300.0 MiB  4%  85.1 MiB/s".
//
// It shows only when standard error is a terminal and the command was not
// given --quiet; otherwise every operation does nothing. The line is redrawn
// at most ten times a second. Done replaces it with a summary line; a
// progress destroyed without Done (a failure, an interruption) clears it,
// so that the error message that follows starts on a clean line.
#ifndef TOOLS_OVPACK_PROGRESS_H_
#define TOOLS_OVPACK_PROGRESS_H_

#include <string>

class Progress {
 public:
  // szWhat names the work ("packing", "extracting"); nTotal is the bytes
  // expected (0: unknown, then no percentage is shown). bQuiet silences it.
  Progress(const char* szWhat, long long nTotal, bool bQuiet);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // True when the line is shown.
  bool Shown() const { return m_bShown; }

  // Sets the bytes expected, for a total that is worth working out only
  // when the line is shown.
  void SetTotal(long long nTotal) { m_nTotal = nTotal; }

  // Counts n more bytes done; redraws when due.
  void Advance(size_t n);

  // Clears the line of the progress being shown, if any, so that a message
  // can be printed; the next Advance draws it again. Fail and Warn call it.
  static void ClearForMessage();

  // Ends the line with a summary: "ovpack: szDone 300.0 MiB in 3.2 s
  // (93.8 MiB/s)".
  void Done(const char* szDone);

 private:
  void Draw(bool bForce);
  void Clear();

  std::string m_what;
  long long m_nTotal;
  long long m_nDone = 0;
  bool m_bShown;
  bool m_bDrawn = false;
  double m_fStart;
  double m_fLastDraw = -1;
};

#endif  // TOOLS_OVPACK_PROGRESS_H_
