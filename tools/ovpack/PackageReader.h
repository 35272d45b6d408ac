// PackageReader: tells the layout of an installer package and reads its
// payload archive, for "ovpack info", "verify", "list" and "extract".
//
// A package has no header: the reader finds the launcher's record by its
// marker (the first occurrence in the file lies in the launcher, at the
// head), and learns the archive size, the decompressor size and the tag from
// it; the record's launcher size tells whether the file is whole. A file
// without a filled, consistent record is not a package. Nothing
// of the package is ever run: listing and extracting use the system's own
// tar, bzip2, gzip, uncompress and unzip. On a terminal, listing and
// extracting show a progress line on standard error (Progress) unless
// quiet. No child outlives an operation.
//
// Extracting treats the package as untrusted, also when run as root: device
// nodes, FIFOs and setuid or setgid files are left out with a warning
// naming each (TarFilter, ZipDirectory), files get no owner from the
// archive, and modes are masked by the umask.
#ifndef TOOLS_OVPACK_PACKAGEREADER_H_
#define TOOLS_OVPACK_PACKAGEREADER_H_

#include <functional>
#include <string>
#include <vector>

#include "package/PackageFormat.h"

class MinisignKey;
class Progress;

class PackageReader {
 public:
  PackageReader() = default;
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;
  ~PackageReader();

  // Opens path and reads its record. Returns kOvpackOk, kOvpackFailed when
  // the file cannot be read, or kOvpackNotPackage; the message is printed.
  int Open(const std::string& path);

  // Prints the sizes of the pieces, the tag and the SHA-256 digests
  // recorded for the decompressor image and the archive, the record's
  // version and, for version 3, the launcher part's digest, the sizes of
  // the product texts and the piece table, the product's name and version
  // and the signer (PrintSigner), to standard output. Returns an OvpackStatus (kOvpackDamaged
  // when the product texts do not match their digest).
  int PrintInfo();

  // Checks every piece against its recorded digests: for a record of
  // version 3 the launcher part (its record read as zeros), the product
  // texts, the piece table, and each piece of the decompressor image and of
  // the archive as well as the whole of each; for older ones the image and
  // the archive (and the archive's chunks, version 2). Prints "<path>:
  // intact" to standard output and returns kOvpackOk, or returns
  // kOvpackDamaged with a message naming the piece that does not match
  // (kOvpackFailed when the file cannot be read).
  int Verify();

  // Verify without its "intact" line: kOvpackOk, or the status with the
  // message printed.
  int CheckIntact();

  // Verify, then the signature in the record against the public key (read
  // from keyPath, named in messages): prints "<path>: intact, signed by key
  // <id>" and returns kOvpackOk, or kOvpackNotSigned, kOvpackOtherKey (the
  // message names both key ids) or kOvpackDamaged (also for a signature
  // that names the key but does not match), the message printed.
  int VerifyKey(const MinisignKey& key, const std::string& keyPath);

  // The "Signed by:" line of PrintInfo: the key id the signature names (not
  // checked), or "nobody (not signed)".
  void PrintSigner() const;

  // The record's values, once Open succeeded.
  const PackageLayout& layout() const { return m_layout; }

  // No progress line for List and Extract.
  void SetQuiet(bool bQuiet) { m_bQuiet = bQuiet; }

  // Prints the archive's member names to standard output, one a line. The
  // progress line is not shown when standard output is a terminal too.
  int List();

  // Unpacks the archive into dir, by the rules above. dir is made here
  // (mode 0700 while it fills, then 0777 less the umask), or it is an empty
  // directory of the caller's that nobody else can write to (a link to one
  // is refused); from then on it is used through its descriptor only, as
  // ovpack's current directory, so that no name another user changes leads
  // the writing elsewhere. When unpacking fails or is interrupted, a directory made
  // here is removed again, and one that was empty is emptied.
  int Extract(const std::string& dir);

  long long fileSize() const { return m_nFileSize; }
  int archiveSize() const { return m_nArchiveSize; }
  int decompressorSize() const { return m_nDecompressorSize; }
  const PackageTag* tag() const { return m_pTag; }  // the record's tag, once Open succeeded

 private:
  // CheckIntact for a record of version 3.
  int VerifyPieces();
  // Where the product texts start in the file (version 3).
  long long TextsAt() const;
  // Reads nSize bytes at nAt into data. Returns 0, or -1 (errno set; EIO
  // for an early end of file).
  int ReadPiece(long long nAt, long long nSize, std::string& data);
  // Writes the archive's bytes into fd, telling progress. Returns 0, or -1
  // (errno set).
  int CopyArchiveTo(int fd, Progress& progress);
  // Reads the payload archive block by block and hands each to fn, which
  // returns 0 to go on. Returns 0 when all was read, -1 when a read failed
  // (errno set; EIO for an early end of file), fn refused, or an
  // interruption is pending (EINTR).
  int ForEachArchiveBlock(const std::function<int(const char*, size_t)>& fn);
  // Lists or extracts the archive by its tag: UnpackTar with tarArgs for
  // the tar types, UnpackZip with unzipArgs for "zip". dir is the directory
  // extracted into, "" for a listing; what names the work in the progress
  // line. Each returns an OvpackStatus, the message printed.
  int Unpack(const std::string& what, const std::vector<std::string>& tarArgs,
             const std::vector<std::string>& unzipArgs, const std::string& dir);
  // Pipes the archive through the system's decompressor for the tag into
  // tar with tarArgs (through TarFilter when extracting).
  int UnpackTar(const std::string& what, const std::vector<std::string>& tarArgs,
                const std::string& dir);
  // Writes the archive to a temporary file and runs unzip with unzipArgs,
  // in which "{}" stands for that file; when extracting, leaves out the
  // members ZipDirectory finds unsafe and masks the modes by the umask.
  int UnpackZip(const std::string& what, const std::vector<std::string>& unzipArgs,
                const std::string& dir);

  std::string m_path;
  int m_fd = -1;
  long long m_nFileSize = 0;
  int m_nArchiveSize = 0;
  int m_nDecompressorSize = 0;
  bool m_bQuiet = false;
  const PackageTag* m_pTag = nullptr;  // the record's tag, in the tag table
  PackageLayout m_layout;              // as recorded, its version included
};

#endif  // TOOLS_OVPACK_PACKAGEREADER_H_
