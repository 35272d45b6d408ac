// PackageBuilder: "ovpack build", which makes an installer package.
//
// It packs the payload tree (or checks a ready archive and takes it as it
// stands), reads the launcher template, the decompressor image and the
// product texts (--product-name, --product-version, --help-file), fills the
// template's record with the sizes, the tag and the digests, and writes the
// launcher, the product texts, the piece table, the decompressor image and
// the archive end to end into the output (LauncherRecord.h gives the
// layout), mode 0777 masked by the umask. The output appears whole or not
// at all: the package is written to a temporary file beside it, which is
// renamed at the end and removed on any failure or interruption; the
// archive is packed in a scratch directory under $TMPDIR (or /tmp), removed
// in any case. No child process outlives Build.
#ifndef TOOLS_OVPACK_PACKAGEBUILDER_H_
#define TOOLS_OVPACK_PACKAGEBUILDER_H_

#include <memory>
#include <string>

#include "sys/ScopedFd.h"
#include "tools/ovpack/ElfIdent.h"
#include "tools/ovpack/TempPath.h"

class MinisignKey;
struct PackageTag;

class PackageBuilder {
 public:
  struct Options {
    std::string payloadDir;            // --payload DIR
    std::string archiveFile;           // --archive FILE
    const PackageTag* pTag = nullptr;  // --tag, its entry in the tag table
    std::string decompressor;          // --decompressor PATH; "" = the kit's image for the tag
    std::string arch;                  // --arch i386|x86_64; "" = the machine's own
    std::string launcher;              // --launcher PATH
    std::string output;                // -o FILE
    int nJobs = 0;                     // --jobs N; 0 = every core ovpack may run on
    bool bQuiet = false;               // --quiet: no progress line
    std::string signKey;               // --sign KEYFILE; "" = unsigned
    int nPasswordFd = -1;              // --password-fd N for the key's password
    // --foreign-decompressor: embed a --decompressor for another machine
    // than the launcher's (refused without it).
    bool bForeignDecompressor = false;
    // --product-name, --product-version, --help-file: all three or none;
    // ParseArgs checks the name and the version, Build the help file.
    std::string productName;
    std::string productVersion;
    std::string helpFile;
  };

  PackageBuilder() = delete;

  // Parses the arguments after "build". Returns kOvpackOk with opts.pTag
  // set, or kOvpackUsage with the message printed. Sets bHelp for "--help"
  // (nothing else is then checked).
  static int ParseArgs(int argc, char** argv, Options& opts, bool& bHelp);

  // Makes the package. Returns an OvpackStatus; messages, warnings and (on a
  // terminal) the progress line go to standard error.
  static int Build(const Options& opts);

  // The launcher template for arch that lies beside this program:
  // "<directory of ovpack>/../lib/orvex/ovlauncher-<arch>".
  static std::string DefaultLauncher(const std::string& arch);

  // The kit's decompressor image szImage ("bzip2", "unzip", "zstd") for
  // arch, beside this program as the templates are:
  // "<directory of ovpack>/../lib/orvex/decompressors/<arch>/<szImage>".
  static std::string DefaultDecompressor(const std::string& arch, const char* szImage);

  // The kit's uninstaller image for arch, beside this program as the
  // templates are: "<directory of ovpack>/../lib/orvex/uninstall/<arch>/uninstall".
  static std::string DefaultUninstaller(const std::string& arch);

  // The machine's own architecture name, "x86_64" or "i386".
  static const char* NativeArch();

  // The number of cores ovpack may run on (at least 1).
  static int Cores();

  // The text of "ovpack build --help".
  static const char* HelpText();

  // Whether the product options go together (all three or none) and the
  // name and the version may be a product's (ProductTexts). Returns
  // kOvpackOk, or kOvpackUsage with the message printed.
  static int CheckProductOptions(const Options& opts);

 private:
  // What the steps of Build hand on to each other.
  struct Parts {
    std::string launcher;  // the template's bytes, its record filled last
    std::string texts;     // the product texts piece; empty for none
    std::string head;      // launcher, texts and piece table, once the record is filled
    size_t nRecordAt = 0;  // offset of the record in launcher
    ElfIdent launcherElf;
    std::string decompressor;                  // the image's bytes; empty for none
    std::string archivePath;                   // the payload archive to append
    ScopedFd archive;                          // it, open for reading
    long long nArchive = 0;                    // its size
    TempPath scratch;                          // the directory the archive is packed in
    std::unique_ptr<MinisignKey> pSigningKey;  // --sign's key, opened first
    TempPath minisigTemp;                      // the .minisig to be, with --sign
    ~Parts();
  };

  // Each step returns kOvpackOk, or an OvpackStatus with the message printed.
  // Opens the --sign key (asking its password) before anything is packed.
  static int OpenSigningKey(const Options& opts, Parts& parts);
  // Reads and checks the help file and makes the product texts piece
  // (PackageBuilderTexts.cpp).
  static int LoadTexts(const Options& opts, Parts& parts);
  // Reads the template and finds its one, empty record.
  static int LoadTemplate(const Options& opts, Parts& parts);
  // Reads the decompressor image: --decompressor, or the kit's image for
  // the tag and the launcher's machine. Refuses an executable for another
  // machine than the launcher's unless opts.bForeignDecompressor (then it
  // warns); warns about a file that is no ELF executable.
  static int PickDecompressor(const Options& opts, Parts& parts);
  // Packs the tree into the scratch directory (PackTree), or checks the
  // ready archive with its tag's own tool; checks that the sizes fit the
  // record. Opens the archive for the steps after it.
  static int PrepareArchive(const Options& opts, Parts& parts);
  // Checks the payload tree and packs it into parts.archivePath, with the
  // kit's uninstaller (PickUninstaller) as its top-level "uninstall".
  static int PackTree(const Options& opts, Parts& parts);
  // The kit's uninstaller image of the launcher's machine
  // (<kit lib>/uninstall/<cpu>/uninstall); "" with a warning when the tree
  // has its own "uninstall" or the kit has no image for that machine.
  static std::string PickUninstaller(const Options& opts, const Parts& parts);
  // Digests the archive and makes the head: the record filled with the
  // sizes, the tag and the digests, the texts, the piece table.
  static int FillRecord(const Options& opts, Parts& parts);
  // Writes the head, the image and the archive into a temporary file beside the output and
  // renames it to the output; signed with --sign's key (PackageSigner)
  // before the rename, its .minisig written after it.
  static int WritePackage(const Options& opts, Parts& parts);
  // With --sign (else they do nothing): signs the package written to fd,
  // the .minisig's temporary file made first, and makes the .minisig's
  // text (PackageSigner); then, once the package is the output, writes the
  // .minisig, removing the output when that fails.
  static int SignWritten(const Options& opts, Parts& parts, int fd, std::string& minisig);
  static int FinishSigned(const Options& opts, Parts& parts, const std::string& minisig);
};

#endif  // TOOLS_OVPACK_PACKAGEBUILDER_H_
