// Stage1: the first stage of an installer package, the launcher.
//
// The process entry creates one Stage1 on the heap, gives it the digests of
// the package's record and calls Main with the package's build constants and
// the process arguments. Main parses the command line, reads the decompressor
// image and the payload archive from the tail of the launcher's own file,
// checks both against their SHA-256 digests before it writes, removes or
// creates anything, unpacks the archive into the work directory g_szTmpDir
// with progress dots, and hands over to the second-stage installer found
// there ("Bin/setup" or one of its script forms), which replaces the process
// and receives the launcher's arguments. Main never returns.
//
// One installation at a time per directory: before it reads the package,
// Main takes the DirectoryLock of the current directory (a record lock that
// only the installing user can take). Its descriptor is not close-on-exec:
// the second stage, which replaces the launcher in the same process, holds
// the lock until it ends, its clean-up included; no process started by the
// launcher or the second stage holds it. A second package started in the
// same directory meanwhile ends at once with an error; when no lock can be
// taken at all, the run goes on after a warning.
//
// SIGINT, SIGTERM or SIGHUP while Main unpacks (from writing
// "xxextract.tmp" to the handover) ends the unpack command's processes,
// removes "xxextract.tmp" and the partly unpacked work directory and ends
// the process with 128 + the signal's number.
//
// Every virtual operation calls the others through the object, so a derived
// class may replace any one of them. Output goes to standard output (the
// help text to standard error); the launcher's error messages begin with a
// newline and "Error:". Silent mode (bit 0 of m_nFlags) suppresses the
// launcher's own messages and dots, never a version or help answer nor the
// output of the commands it starts.
//
// Exit statuses: 255 (exit(-1)) after a version or help request, when no
// second stage could be started after the extraction, a damaged package
// (a piece that cannot be read whole or does not match its digest), another
// installation running in the directory, or any failure that ends the run
// early (work directory, unpacking, memory, the package file itself); 128 +
// N after signal N interrupted the unpacking. Nothing allocated is released:
// the process ends. Single-threaded.
#ifndef LAUNCHER_STAGE1_H_
#define LAUNCHER_STAGE1_H_

// The work directory, relative to the directory in which the launcher
// starts: "./ovsetup" (PackageInfo::WorkDirPath, which the framework shares).
extern const char* g_szTmpDir;

class Stage1 {
 public:
  // Mode flags, bits of m_nFlags.
  enum { kSilent = 1, kNonInteractive = 2 };

  // Sets m_nFlags to 0.
  Stage1();
  Stage1(const Stage1&) = delete;
  Stage1& operator=(const Stage1&) = delete;

  // --- Virtual operations, in their fixed slot order. ---

  // Releases nothing.
  virtual ~Stage1();

  // Parses the command line, extracts the payload archive (nArchiveSize
  // bytes at the end of the file, preceded by nDecompressorSize bytes of
  // decompressor image) and calls RunSecondStage. Ends the process with the
  // extraction status (0) when that returns; ends it through Bail(-1, ...)
  // when the package is damaged, cannot be read or cannot be unpacked (the
  // message names the step that failed and how it ended; a warning status of
  // gzip (2) or unzip (1) is no failure).
  [[noreturn]] virtual void Main(int nArchiveSize, int nDecompressorSize, const char* szArchiveType,
                                 int argc, char** argv);

  // Changes into g_szTmpDir and replaces the process with the first of
  // "./Bin/setup", bash "./Bin/setup.sh", perl "./Bin/setup.pl", python
  // "./Bin/setup.py" (python3 when no python is on the search path) that
  // exists and starts, passing argv[1..argc-1] on. When none started, ends
  // the process through Bail(-1, ...) with "Warning: second stage installer
  // not found!" and a newline (unless silent).
  virtual void RunSecondStage(int argc, char** argv);

  // Prints szMessage as it is (no newline added) unless silent or null,
  // flushes every output stream and ends the process with exit(nStatus).
  [[noreturn]] virtual void Bail(int nStatus, const char* szMessage);

  // Prints the version banner and a newline to standard output.
  virtual void PrintVersion();

  // Prints to standard error the usage line for szProgramName and the help
  // text, framed as "\nUsage: %s [options]\n\nWhere options are:\n%s\n".
  virtual void PrintUsage(const char* szProgramName);

  // Answers "--version"/"-v" (version) or "--help"/"-h"/"-?"/"/?" (version
  // and usage) by ending the process with status -1; otherwise sets the mode
  // flags from "--silent"/"-s"/"/s" and "--progress-only"/"-p" followed by an
  // EULA acceptance value. Rejects and changes nothing.
  virtual void ParseCmdLine(int argc, char** argv);

  // --- Tools. ---

  // The feeding plan of a payload archive of nArchiveSize bytes of which
  // nRead bytes were read: chunks of nArchiveSize / 20 bytes (at least 1),
  // one dot each, the last one ending at nRead. Stores the chunk size, the
  // number of chunks (0 when nothing was read) and the length of the last
  // chunk (0 when there is none).
  static void PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                         int& nLastChunk);

  // Records the SHA-256 digests of the decompressor image and the payload
  // archive that the package's record holds; Main refuses the package as
  // damaged when the pieces it reads do not match them. The process entry
  // calls it before Main; without it every package is refused as damaged.
  void SetRecordedDigests(const unsigned char* pDecompressorDigest,
                          const unsigned char* pArchiveDigest);

 protected:
  // Opens the launcher's own file for reading: by szArgv0 as it stands when
  // it holds a "/", else (a name found through the search path, or no
  // argv[0] at all) through /proc/self/exe, which is also tried when
  // szArgv0 cannot be opened. Returns the close-on-exec descriptor, or -1
  // with errno set.
  static int OpenOwnFile(const char* szArgv0);

  int m_nFlags;        // bit 0 silent, bit 1 non-interactive; 0 after construction
  int m_bHaveDigests;  // 1 once SetRecordedDigests was called
  unsigned char m_abDecompressorDigest[32];  // as recorded in the package
  unsigned char m_abArchiveDigest[32];
};

#endif  // LAUNCHER_STAGE1_H_
