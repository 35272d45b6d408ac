// PackageBuilder's help: the text of "ovpack build --help", its lists of
// the tags and of the second-stage forms made from the package format's
// tables.
#include <string>
#include <vector>

#include "package/PackageFormat.h"
#include "tools/ovpack/PackageBuilder.h"

namespace {

// Where the help's option texts start, and the width they are wrapped to.
const size_t kHelpIndent = 23;
// A line may fill all 78 columns. After the indent 55 are left, so a longer piece gets a line of
// its own and runs over, as pieces are never cut.
const size_t kHelpWidth = 78;

// The words of text, split at its blanks.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(' ', at);
    // Without this the last word would set at to npos + 1, which wraps round to 0, and the loop
    // would start over without end.
    if (end == std::string::npos) end = text.size();
    // Two blanks in a row, or one at either end, give an empty stretch, which is dropped: "a  b"
    // gives just "a" and "b".
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// An option of the help: "  NAME" and the pieces of text from column
// kHelpIndent on, blank-separated and wrapped at kHelpWidth between pieces.
std::string OptionHelp(const char* szName, const std::vector<std::string>& pieces) {
  std::string out = std::string("  ") + szName;
  // "  --tag TAG" is 11 characters long and gets 12 blanks. A name that reaches column 23 or
  // beyond still gets one blank, and the subtraction, which would wrap below zero, is not made.
  out.append(out.size() < kHelpIndent ? kHelpIndent - out.size() : 1, ' ');
  size_t nLine = out.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The 1 is the blank before the piece: at column 70 a piece of 7 characters ends at 78 and
    // stays, one of 8 goes to the next line. The first piece stays beside the option's name
    // whatever its length.
    if (i > 0 && nLine + 1 + pieces[i].size() > kHelpWidth) {
      out += "\n" + std::string(kHelpIndent, ' ');
      nLine = kHelpIndent;
    } else if (i > 0) {
      out += ' ';
      ++nLine;
    }
    out += pieces[i];
    nLine += pieces[i].size();
  }
  return out + "\n";
}

// The text of "ovpack build --help"; the tags and the second-stage forms
// come from the package format's tables.
std::string MakeHelp() {
  // "bz2 (tar and bzip2), tgz ...", each tag's piece kept on one line.
  std::vector<std::string> packing = Words("how the archive is packed:");
  // The table ends with an entry whose szTag is null.
  for (const PackageTag* p = PackageFormat::Tags(); p->szTag != nullptr; ++p) {
    // The comma joins the piece before it, so a wrapped line cannot start with one. The first tag
    // is passed over, or the comma would land on "packed:".
    if (p != PackageFormat::Tags()) packing.back() += ',';
    packing.push_back(p->szTag);
    // Added to the tag's own piece and not put through Words, so the blanks inside the brackets
    // are no places to wrap.
    if (p->szPackedBy != nullptr) packing.back() += std::string(" (") + p->szPackedBy + ")";
  }
  // The options listed here are kept by hand and must follow those that ParseArgs takes. Only the
  // texts with names from the tables go through OptionHelp, since their length changes with the
  // tables; the others are literals already broken by hand to start at column 23, and a change to
  // kHelpIndent or kHelpWidth does not move them.
  return "Usage: ovpack build (--payload DIR | --archive FILE) --tag " +
         std::string(PackageFormat::TagChoices()) +
         "\n"
         "                    [--decompressor PATH [--foreign-decompressor]]\n"
         "                    [--arch i386|x86_64 | --launcher PATH] [--jobs N]\n"
         "                    [--sign KEYFILE [--password-fd N]] [--quiet] -o FILE\n"
         "\n"
         "Makes the installer package FILE: the launcher, the decompressor image and\n"
         "the payload archive end to end, executable.\n"
         "\n" +
         OptionHelp("--payload DIR",
                    Words(std::string("pack the tree DIR; it must hold the second-stage "
                                      "installer ") +
                          PackageFormat::SecondStageNames() +
                          "; a Bin/setup program must run on the launcher's machine. The "
                          "archive is reproducible: names sorted, owner and group 0, every "
                          "time SOURCE_DATE_EPOCH or 2000-01-01.")) +
         "  --archive FILE       take a ready payload archive as it stands, once the\n"
         "                       tag's own tools unpack it and it holds a second-stage\n"
         "                       installer as --payload does (an empty or damaged one\n"
         "                       is refused)\n" +
         OptionHelp("--tag TAG", packing) +
         "  --decompressor PATH  the decompressor image to embed instead of the kit's\n"
         "                       bzip2, unzip or zstd for the launcher's machine, from\n"
         "                       <ovpack's directory>/../lib/orvex/decompressors/ARCH.\n"
         "                       For bz2 any bzip2-compatible program that takes -dc\n"
         "                       (lbzip2 decompresses on all cores), for zst a zstd\n"
         "                       program that takes -dc, for zip an unzip program.\n"
         "                       tgz and tz packages carry none. An executable for\n"
         "                       another machine than the launcher's is refused.\n"
         "  --foreign-decompressor\n"
         "                       embed the --decompressor all the same when it is\n"
         "                       for another machine than the launcher's\n"
         "  --arch ARCH          the launcher template for i386 or x86_64, from\n"
         "                       <ovpack's directory>/../lib/orvex (default: this\n"
         "                       machine's)\n"
         "  --launcher PATH      the launcher template at PATH instead\n"
         "  -j, --jobs N         compress on at most N threads (bz2 with lbzip2, tgz\n"
         "                       with pigz, zst with zstd; default: every core). The\n"
         "                       bytes are the same for any N.\n"
         "  --sign KEYFILE       sign the package with the minisign secret key KEYFILE\n"
         "                       (as ovpack sign does) and write FILE.minisig beside\n"
         "                       it; the key is opened before anything is packed\n"
         "  --password-fd N      read the --sign key's password from descriptor N\n"
         "                       (else OVPACK_KEY_PASSWORD, else the terminal)\n"
         "  -q, --quiet          no progress line (shown only on a terminal anyway)\n"
         "  -o, --output FILE    the package to write\n"
         "  --help               print this help and exit\n";
}

}  // namespace

const char* PackageBuilder::HelpText() {
  // Static, so the text is made once, at the first call, and the pointer returned stays good after
  // the return; the caller must not free it.
  static const std::string kHelp = MakeHelp();
  return kHelp.c_str();
}
