// PackageBuilder: "ovpack build", which makes an installer package.
//
// It packs the payload tree (or takes a ready archive as it stands), reads
// the launcher template and the decompressor image, fills the template's
// record with the archive size, the decompressor size and the tag, and
// writes launcher, decompressor image and archive end to end into the
// output, mode 0755. The output appears whole or not at all: the package is
// written to a temporary file beside it, which is renamed at the end and
// removed on any failure; the archive is packed in a scratch directory under
// $TMPDIR (or /tmp), removed in any case.
#ifndef TOOLS_OVPACK_PACKAGEBUILDER_H_
#define TOOLS_OVPACK_PACKAGEBUILDER_H_

#include <string>

class PackageBuilder {
 public:
  struct Options {
    std::string payloadDir;    // --payload DIR
    std::string archiveFile;   // --archive FILE
    std::string tag;           // --tag bz2|tgz|tz|zip
    std::string decompressor;  // --decompressor PATH; "" = the default for the tag
    std::string arch;          // --arch i386|x86_64; "" = the machine's own
    std::string launcher;      // --launcher PATH
    std::string output;        // -o FILE
  };

  PackageBuilder() = delete;

  // Parses the arguments after "build". Returns kOvpackOk, or kOvpackUsage
  // with the message printed. Sets bHelp for "--help" (nothing else is then
  // checked).
  static int ParseArgs(int argc, char** argv, Options& opts, bool& bHelp);

  // Makes the package. Returns an OvpackStatus; messages and warnings go to
  // standard error.
  static int Build(const Options& opts);

  // The launcher template for arch that lies beside this program:
  // "<directory of ovpack>/../lib/orvex/ovlauncher-<arch>".
  static std::string DefaultLauncher(const std::string& arch);

  // The machine's own architecture name, "x86_64" or "i386".
  static const char* NativeArch();

  // The text of "ovpack build --help".
  static const char* HelpText();
};

#endif  // TOOLS_OVPACK_PACKAGEBUILDER_H_
