// Stage1: the first stage of an installer package, the launcher.
//
// The process entry creates one Stage1 on the heap, gives it the layout of
// the package's record and calls Main with the package's build constants and
// the process arguments. Main parses the command line, checks the
// decompressor image and the payload archive at the tail of the launcher's
// own file against the SHA-256 digests the record holds, writes the image
// out, unpacks the archive into the work directory g_szTmpDir with progress
// dots, and hands over to the second-stage installer found there
// ("Bin/setup" or one of its script forms), which replaces the process and
// receives the launcher's arguments. Main never returns: when no second
// stage starts, it ends the process with 255.
//
// The launcher opens the file it runs from once (/proc/self/exe; where
// that is not the package, as without /proc, the file argv[0] names) and
// keeps it only when it holds the very record the launcher runs from; every
// piece is read through that descriptor, through buffers of a fixed size:
// the launcher's memory does not grow with the archive. The record holds
// the digests of the product texts and of the piece table, which holds
// the digest of each piece (1 MiB) of the image and of the archive. Each
// piece is read once, checked in the buffer it was read into and written
// from that same buffer, so no byte reaches the image file, the unpack
// command or the zip file unless it was checked in the read that delivered
// it. Nothing is written, removed or created before the record, the table,
// the image and the archive's first piece are known good. A later piece
// found damaged ends the unpack command, removes "xxextract.tmp" and the
// partly unpacked work directory, and ends the run with 255. A package
// with product texts answers a version or help request with its product's
// banner and help text and names its product in the extraction line.
//
// One installation at a time per directory: before it reads the package,
// Main takes the DirectoryLock of the current directory (a record lock that
// only the installing user can take). Its descriptor is not close-on-exec:
// the second stage, which replaces the launcher in the same process, holds
// the lock until it ends, its clean-up included; no process started by the
// launcher or the second stage holds it. A second package started in the
// same directory meanwhile ends at once with an error; when no lock can be
// taken at all, the run goes on after a warning (shown also when silent).
// A "./ovsetup" or "xxextract.tmp" of another user's is refused at once,
// naming that user.
//
// The start directory may be one that other users can rename in: the work
// directory is held by a descriptor from the moment it is made (mode 0700,
// this user's, checked empty), and the unpack commands and the second stage
// run in it through that descriptor; the decompressor image runs from the
// descriptor of the file written (/proc/self/fd/N) or, without /proc, from
// a link to it inside the work directory that is checked to be that file.
// No rename of "./ovsetup", "xxextract.tmp" or anything in them redirects
// the run.
//
// "--package-info", "--package-check", "--package-list" and
// "--package-extract DIR" as the first argument are answered before the
// command line is parsed, without the second stage: the record's facts, the
// whole integrity check, the archive's names, the checked payload in DIR
// (steps internal to the launcher library).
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
// second stage could be started after the extraction, a damaged package (a
// record, piece or chunk that cannot be read whole or does not match its
// digest) or one cut short, another installation running in the directory,
// or any failure that ends the run early (work directory, unpacking,
// memory, the package file itself); 128 + N after signal N interrupted the
// unpacking; 0, 1 or 3 after a package option (done; the file cannot be
// read or a tool failed; damaged or cut short). Nothing allocated is
// released: the process ends. The launcher is single-threaded.
#ifndef LAUNCHER_STAGE1_H_
#define LAUNCHER_STAGE1_H_

#include "package/PackageFormat.h"
#include "package/ProductTexts.h"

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
  // decompressor image) and calls RunSecondStage. Ends the process through
  // Bail(-1, nullptr) when that returns (nothing was installed, whatever
  // the extraction status: 255 to the parent); ends it through Bail(-1, ...)
  // when the package is damaged, cannot be read or cannot be unpacked (the
  // message names the step that failed and how it ended; a warning status of
  // gzip (2) or unzip (1) is no failure).
  [[noreturn]] virtual void Main(int nArchiveSize, int nDecompressorSize, const char* szArchiveType,
                                 int argc, char** argv);

  // Changes into the work directory and replaces the process with the
  // first of "./Bin/setup", bash "./Bin/setup.sh", perl "./Bin/setup.pl",
  // python "./Bin/setup.py" (python3 when no python is on the search path)
  // that exists and starts, passing argv[1..argc-1] on. The work directory
  // is the one Main made, through its descriptor m_nWorkDirFd, whatever
  // name it has by now; without one (a caller other than Main), g_szTmpDir.
  // The second stage gets the package's archive digest (lowercase hex
  // SHA-256 of the payload archive) in the environment variable
  // ORVEX_PACKAGE_DIGEST once SetPackageLayout was called; without a layout
  // the variable is removed. When none started, prints "Warning: second
  // stage installer not found!" and a newline (unless silent), flushes every
  // output stream and returns.
  virtual void RunSecondStage(int argc, char** argv);

  // Prints szMessage as it is (no newline added) unless silent or null,
  // flushes every output stream and ends the process with exit(nStatus).
  [[noreturn]] virtual void Bail(int nStatus, const char* szMessage);

  // Prints the version banner and a newline to standard output: Orvex's,
  // or "\nNAME (VERSION) Installer" for a package with product texts. When
  // the package's product texts cannot be used, prints instead the error
  // that says so.
  virtual void PrintVersion();

  // Prints to standard error the usage line for szProgramName and the help
  // text, framed as "\nUsage: %s [options]\n\nWhere options are:\n%s\n";
  // for a package with product texts, their help text as it stands (a
  // newline added when it has none at its end) instead; nothing when the
  // package's product texts cannot be used.
  virtual void PrintUsage(const char* szProgramName);

  // Answers "--version"/"-v" (version) or "--help"/"-h"/"-?"/"/?" (version
  // and usage) by ending the process with status -1; otherwise sets the mode
  // flags from "--silent"/"-s"/"/s" and "--progress-only"/"-p" followed by an
  // EULA acceptance value. Rejects and changes nothing.
  virtual void ParseCmdLine(int argc, char** argv);

  // --- Tools. ---

  // The feeding plan of a payload archive of nArchiveSize bytes of which
  // nRead bytes were read: chunks of nArchiveSize / 20 bytes (at least 1),
  // one dot each, the last one ending at nRead (PackageFormat::PlanChunks).
  // Stores the chunk size, the number of chunks (0 when nothing was read)
  // and the length of the last chunk (0 when there is none).
  static void PlanChunks(int nArchiveSize, int nRead, int& nChunkSize, int& nChunks,
                         int& nLastChunk);

  // Records what the package's record holds beyond the build constants:
  // where the record lies, the lengths of the launcher part, the product
  // texts and the piece table, and their SHA-256 digests (the record's
  // layout, PackageFormat). Main refuses the package as damaged when the
  // file it opens holds another record or a piece it reads does not match,
  // and as cut short when the file is shorter than the launcher and the
  // pieces. The process entry calls it before Main; without it every
  // package is refused as damaged.
  void SetPackageLayout(const PackageLayout& layout);

 protected:
  // Makes the work directory the current one: through m_nWorkDirFd when
  // Main made it, else by the name g_szTmpDir. Returns 0, or -1 (errno set).
  int EnterWorkDir() const;

  int m_nFlags;            // bit 0 silent, bit 1 non-interactive; 0 after construction
  int m_nWorkDirFd;        // the work directory Main made, close-on-exec; -1 before
  int m_bHaveLayout;       // 1 once SetPackageLayout was called
  PackageLayout m_layout;  // as recorded in the package
  // The package's product texts, checked, for the version and help
  // answers and the extraction line; empty (Name() null) for a package
  // without them. m_szProductFailure says why a package's texts cannot be
  // used (null when they can, or there are none): a version or help
  // request then gets that message, and a run ends as damaged.
  ProductTexts m_product;
  const char* m_szProductFailure;
};

#endif  // LAUNCHER_STAGE1_H_
