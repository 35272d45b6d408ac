// Stage1: the first stage of an installer package, the launcher.
//
// The process entry creates one Stage1 on the heap and calls Main with the
// package's build constants and the process arguments. Main parses the
// command line, reads the decompressor image and the payload archive from the
// tail of the launcher's own file, unpacks the archive into the work
// directory g_szTmpDir with progress dots, and hands over to the second-stage
// installer found there ("Bin/setup" or one of its script forms), which
// replaces the process and receives the launcher's arguments. Main never
// returns.
//
// Every virtual operation calls the others through the object, so a derived
// class may replace any one of them. Output goes to standard output (the
// help text to standard error); the launcher's error messages begin with a
// newline and "Error:". Silent mode (bit 0 of m_nFlags) suppresses the
// launcher's own messages and dots, never a version or help answer nor the
// output of the commands it starts.
//
// Exit statuses: 0 after a complete extraction when no second stage could be
// started; 255 (exit(-1)) after a version or help request, a short read, or
// any failure that ends the run early (work directory, unpacking, memory,
// the package file itself). Nothing allocated is released: the process ends.
// Single-threaded.
#ifndef LAUNCHER_STAGE1_H_
#define LAUNCHER_STAGE1_H_

// The work directory, relative to the directory in which the launcher
// starts: "./ovsetup".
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
  // extraction status (0, or -1 after a short read) when that returns; ends
  // it through Bail(-1, ...) when the package cannot be read or unpacked.
  [[noreturn]] virtual void Main(int nArchiveSize, int nDecompressorSize, const char* szArchiveType,
                                 int argc, const char* const* argv);

  // Changes into g_szTmpDir and replaces the process with the first of
  // "./Bin/setup", bash "./Bin/setup.sh", perl "./Bin/setup.pl", python
  // "./Bin/setup.py" that exists and starts, passing argv[1..argc-1] on.
  // Returns only when none started, after printing "Warning: second stage
  // installer not found!" (unless silent).
  virtual void RunSecondStage(int argc, const char* const* argv);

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
  virtual void ParseCmdLine(int argc, const char* const* argv);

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
  // Opens the launcher's own file for reading: by szArgv0 as it stands (when
  // not null), else through /proc/self/exe. Returns the descriptor, or -1
  // with errno set.
  static int OpenOwnFile(const char* szArgv0);

  // Writes nSize bytes of pData to the file descriptor fd, as often as it
  // takes. Returns 0 when all went, -1 on failure (errno set).
  static int WriteAll(int fd, const char* pData, int nSize);

  int m_nFlags;        // bit 0 silent, bit 1 non-interactive; 0 after construction
  int m_bHaveDigests;  // 1 once SetRecordedDigests was called
  unsigned char m_abDecompressorDigest[32];  // as recorded in the package
  unsigned char m_abArchiveDigest[32];
};

#endif  // LAUNCHER_STAGE1_H_
