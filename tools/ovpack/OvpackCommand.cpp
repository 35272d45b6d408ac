/*
 * Turns ovpack's command line into a call of the class that does the work, and hands back that
 * class's status. Run takes the subcommand from argv[1] and passes on only the arguments after it.
 * build, keygen and sign go to classes that parse their own options, while info, verify, list and
 * extract share RunReader, which sorts options from operands, counts the operands and drives one
 * PackageReader. Help that was asked for goes to standard output with status 0; a wrong command
 * line is reported on standard error with status 2.
 */
#include "tools/ovpack/OvpackCommand.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/ovpack/KeyCommand.h"
#include "tools/ovpack/KeyPassword.h"
#include "tools/ovpack/MinisignKey.h"
#include "tools/ovpack/OvpackStatus.h"
#include "tools/ovpack/PackageBuilder.h"
#include "tools/ovpack/PackageReader.h"
#include "tools/ovpack/PackageSigner.h"

namespace {

// The statuses in this text repeat the numbers of the OvpackStatus enum by hand, so a change there
// has to be made here too. Status 3 stands for two enumerators, kOvpackNotPackage and
// kOvpackDamaged.
const char kUsage[] =
    "Usage: ovpack COMMAND [ARGS]\n"
    "\n"
    "Makes Orvex installer packages and looks into them.\n"
    "\n"
    "Commands:\n"
    "  build    make a package from a payload tree or a ready archive\n"
    "  info     print a package's sizes, archive type and recorded SHA-256 digests\n"
    "  verify   check a package's decompressor image and archive against their digests\n"
    "  list     print the names in a package's payload archive\n"
    "  extract  unpack a package's payload archive into a directory, running nothing\n"
    "  keygen   make a signing key pair in minisign's formats\n"
    "  sign     sign a package in place and write its detached .minisig\n"
    "\n"
    "\"ovpack COMMAND --help\" describes each. Exit statuses: 0 done, 1 refused or\n"
    "failed, 2 bad command line, 3 not an installer package (or, for verify, a\n"
    "damaged or cut one), 4 for verify --key not signed, 5 for verify --key\n"
    "signed by another key.\n";

const char kInfoHelp[] =
    "Usage: ovpack info FILE\n"
    "\n"
    "Prints the sizes of the package's launcher, decompressor image and payload\n"
    "archive, the archive type tag and the SHA-256 digests recorded for the\n"
    "decompressor image and the archive, and the key id of the package's\n"
    "signer (not checked: verify --key checks it).\n";

const char kVerifyHelp[] =
    "Usage: ovpack verify [--key PUBFILE] FILE\n"
    "\n"
    "Checks that the package is whole and that its decompressor image and payload\n"
    "archive match the SHA-256 digests recorded in it, as the package itself does\n"
    "before it unpacks anything. Runs nothing of the package. Exit status 0 when\n"
    "it is intact, 3 when it is damaged, cut or not an installer package.\n"
    "\n"
    "  --key PUBFILE  also check that the package is signed by the minisign public\n"
    "                 key PUBFILE: 0 only when intact and signed by that key, 3\n"
    "                 damaged (its signature too), 4 not signed, 5 signed by\n"
    "                 another key.\n";

const char kListHelp[] =
    "Usage: ovpack list FILE [--quiet]\n"
    "\n"
    "Prints the names in the package's payload archive, one a line. Uses the\n"
    "system's tar and decompressors; nothing of the package is run. When\n"
    "standard error is a terminal (and standard output is not), a progress\n"
    "line is shown there; --quiet (-q) leaves it out.\n";

const char kExtractHelp[] =
    "Usage: ovpack extract FILE DIR [--quiet]\n"
    "\n"
    "Unpacks the package's payload archive into DIR, which ovpack makes; an\n"
    "existing DIR must be an empty directory of your own that nobody else can\n"
    "write to (not a link). DIR is written through a descriptor of it, so that\n"
    "no link that another user puts in it, or in its place, leads outside.\n"
    "Uses the system's tar and decompressors; nothing of the package is run,\n"
    "the second-stage installer included. The package is not trusted, also\n"
    "when run as root: device nodes, FIFOs and setuid or setgid files are left\n"
    "out with a warning naming each, a sparse member is refused, no file gets\n"
    "an owner from the archive, and modes are masked by the umask. A failed or\n"
    "interrupted extraction leaves DIR as it was. On a terminal, a progress\n"
    "line is shown on standard error; --quiet (-q) leaves it out.\n";

// Looks through all the arguments before any is parsed, so help wins over an otherwise wrong line:
// "verify --key --help" prints the help instead of taking "--help" as the key file. An operand
// really named "-h" has to be written "./-h".
bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// argc and argv hold only what follows the subcommand's name, and nArgs is the number of operands
// that must remain once the options are taken out. Options may stand before, between or after the
// operands.
int RunReader(const char* szCommand, const char* szHelp, int nArgs, int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    fputs(szHelp, stdout);
    return kOvpackOk;
  }
  bool bQuiet = false;
  const char* szKey = nullptr;  // verify --key PUBFILE
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const bool bQuietArg = strcmp(argv[i], "--quiet") == 0 || strcmp(argv[i], "-q") == 0;
    // Only verify knows --key. For the others it falls through to the operands and is caught by
    // the count: "list --key k.pub f" yields three operands where one is wanted.
    if (strcmp(argv[i], "--key") == 0 && strcmp(szCommand, "verify") == 0) {
      if (i + 1 >= argc) return Fail(kOvpackUsage, "verify: --key needs a value");
      // Steps over the value so that it is not read as an operand; a repeated --key replaces the
      // earlier one.
      szKey = argv[++i];
    } else if (bQuietArg && strcmp(szCommand, "info") != 0) {
      // Not reached for info, where -q counts as an operand: "info -q f" has two and is refused.
      bQuiet = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  // From here argc and argv mean the operands alone. argv points into args, which has to stay
  // unchanged for the rest of the function.
  argc = static_cast<int>(args.size());
  argv = args.data();
  // The match is exact, so argv[0] exists for each subcommand and argv[1] for extract, the one
  // called with nArgs 2.
  if (argc != nArgs) {
    Fail(kOvpackUsage, "%s: wrong number of arguments", szCommand);
    fputs(szHelp, stderr);
    return kOvpackUsage;
  }
  // The key first: a key that cannot be read is no verdict on the package.
  MinisignKey key;
  if (szKey != nullptr) {
    const int rc = key.ReadPublic(szKey);
    if (rc != kOvpackOk) return rc;
  }
  PackageReader reader;
  reader.SetQuiet(bQuiet);
  int rc = reader.Open(argv[0]);
  if (rc != kOvpackOk) return rc;
  if (strcmp(szCommand, "info") == 0) return reader.PrintInfo();
  if (strcmp(szCommand, "verify") == 0) {
    return szKey != nullptr ? reader.VerifyKey(key, szKey) : reader.Verify();
  }
  if (strcmp(szCommand, "list") == 0) return reader.List();
  // Whatever was not matched above is taken as extract, so a new reading subcommand needs its own
  // test before this line.
  return reader.Extract(argv[1]);
}

}  // namespace

int OvpackCommand::Run(int argc, char** argv) {
  // Before any child can start: none inherits a key's password.
  KeyPassword::TakeEnvironment();
  // Also keeps argc - 2 from going negative in the calls below.
  if (argc < 2) {
    fputs(kUsage, stderr);
    return kOvpackUsage;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(kUsage, stdout);
    return kOvpackOk;
  }
  if (command == "build") {
    PackageBuilder::Options opts;
    bool bHelp = false;
    int rc = PackageBuilder::ParseArgs(argc - 2, argv + 2, opts, bHelp);
    // Tested before rc, because with --help ParseArgs checks nothing else and its status says
    // nothing about the options.
    if (bHelp) {
      fputs(PackageBuilder::HelpText(), stdout);
      return kOvpackOk;
    }
    if (rc != kOvpackOk) return rc;
    return PackageBuilder::Build(opts);
  }
  if (command == "keygen") {
    if (WantsHelp(argc - 2, argv + 2)) {
      fputs(KeyCommand::HelpText(), stdout);
      return kOvpackOk;
    }
    return KeyCommand::Keygen(argc - 2, argv + 2);
  }
  if (command == "sign") {
    if (WantsHelp(argc - 2, argv + 2)) {
      fputs(PackageSigner::HelpText(), stdout);
      return kOvpackOk;
    }
    return PackageSigner::SignCommand(argc - 2, argv + 2);
  }
  if (command == "info") return RunReader("info", kInfoHelp, 1, argc - 2, argv + 2);
  if (command == "verify") return RunReader("verify", kVerifyHelp, 1, argc - 2, argv + 2);
  if (command == "list") return RunReader("list", kListHelp, 1, argc - 2, argv + 2);
  if (command == "extract") return RunReader("extract", kExtractHelp, 2, argc - 2, argv + 2);
  Fail(kOvpackUsage, "unknown command \"%s\"", command.c_str());
  fputs(kUsage, stderr);
  return kOvpackUsage;
}
