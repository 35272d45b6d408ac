// ConsoleUI: the terminal user interface of the installer framework.
//
// Messages, questions with defaults, hidden password entry, a pager and
// progress dots, for one installer on one terminal. All input is read from
// standard input a line at a time; all messages and prompts go to standard
// output, the usage line to standard error.
//
// Every operation is virtual and the class calls its own operations through
// the object, so a subclass that replaces one (say GetPagerCmd) changes every
// path that uses it (DisplayText).
//
// Ownership: an answer is a new array (new[]); whoever receives it, the
// caller or the target it was stored in, releases it with delete[]. A target
// is the address of the caller's text pointer; storing into it never
// releases what it held. No operation keeps a pointer to a text it is given.
//
// The destructor neither stops a running dots child nor restores the
// terminal: the owner calls StopPrintingDots and SetEchoOn where needed.
// Single-threaded; the dots child is a second process writing to the same
// standard output.
#ifndef CONSOLE_CONSOLEUI_H_
#define CONSOLE_CONSOLEUI_H_

#include <sys/types.h>
#include <termios.h>

class ConsoleUI {
 public:
  ConsoleUI();
  ConsoleUI(const ConsoleUI&) = delete;
  ConsoleUI& operator=(const ConsoleUI&) = delete;

  // --- Virtual operations, in their fixed slot order. ---

  virtual ~ConsoleUI();

  // Writes szLead (if any), "szLabel " (if any) and "[szDefault]: ", flushes,
  // and reads one line (at most 4,095 characters) without its line end.
  // Returns the answer as a new array, also stored in *ppszTarget when that is
  // not null; returns null (target untouched) on end of input or an empty
  // answer. The default is only shown, never returned.
  virtual char* PromptForItem(const char* szLabel, const char* szDefault, char** ppszTarget,
                              const char* szLead);

  // printf-style formatting to standard output; nothing added or flushed.
  virtual int ShowMessage(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

  // Exactly as ShowMessage (to standard output too).
  virtual int ShowErrorMessage(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

  // Flushes every open output stream of the process.
  virtual void FlushOutput();

  // Writes szPrompt (if any) unchanged and reads and discards one line.
  virtual int WaitForEnter(const char* szPrompt);

  // Writes a line end, then runs "clear" and waits for it.
  virtual int ClearScreen();

  // The pager command: $PAGER as it was at the first call (even empty), else
  // "more". Process-wide and fixed from the first call; not to be released.
  virtual const char* GetPagerCmd();

  // Runs the pager on szFile (quoted as one shell word) through the shell
  // and waits for it; returns its exit status, 128 + the signal that ended
  // it, or -1 when it could not be started. SIGINT is not ignored meanwhile:
  // Ctrl-C at the pager ends the process as at a question (130, through
  // the process's handler when it has one). A command that would not fit
  // in 1,024 bytes is not run: an error is shown and -1 returned.
  virtual int DisplayTextFile(const char* szFile);

  // Writes szText to "_license.txt" in the current directory, pages it and
  // removes the file. A null text does nothing. The file is made afresh
  // (never through a link left in its place); when it cannot be made or
  // written, an error is shown and nothing is paged.
  virtual void DisplayText(const char* szText);

  // Shows szMessage once, then asks for a user name and, with echo off, a
  // password and its confirmation until both are given and match. The
  // answers are left in the two targets and belong to the caller.
  // Returns 0 when both targets hold non-empty texts, -1 when the input ended
  // first (the terminal is restored in either case).
  virtual int PromptForUsernamePassword(char** ppszUser, char** ppszPassword,
                                        const char* szMessage);

  // Writes "Error: unknown option <szOption>\n\n" (when szOption is not null)
  // and "Usage: <name> [options]\n" to standard error, name being what follows
  // the last '/' or '\' of szProgram.
  virtual int PrintUsage(const char* szProgram, const char* szOption);

  // Saves the terminal settings of standard input in m_oldtty and turns off
  // echo and line editing (signals stay on).
  virtual int SetEchoOff();

  // Puts back the settings that SetEchoOff saved; changes nothing when none
  // were saved.
  virtual int SetEchoOn();

  // Starts a child that prints one '.' every 2 seconds, 31 at most; stops a
  // running one first. An interruption of the process (Interruptions) ends
  // it too; once it has ended it is reaped, without waiting, when the next
  // child is waited for.
  virtual int StartPrintingDots();

  // Sends SIGTERM to the dots child, if any and not yet reaped, without
  // waiting for it.
  virtual int StopPrintingDots();

 protected:
  pid_t m_nDotsPid;         // the running dots child; 0 when none
  struct termios m_oldtty;  // terminal settings saved by SetEchoOff
  int m_bTtySaved;          // 1 once m_oldtty holds saved settings
};

#endif  // CONSOLE_CONSOLEUI_H_
