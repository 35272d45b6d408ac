// OvpackCommand: ovpack's command line, the subcommands "build", "info",
// "verify", "list" and "extract" and the help of each.
//
//   ovpack build (--payload DIR | --archive FILE) --tag TAG [...] -o FILE
//   ovpack info FILE | verify FILE | list FILE [-q] | extract FILE DIR [-q]
//
// The process around it (main.cpp) sets up the signals (Interruption) and
// turns an interruption into its exit status.
#ifndef TOOLS_OVPACK_OVPACKCOMMAND_H_
#define TOOLS_OVPACK_OVPACKCOMMAND_H_

class OvpackCommand {
 public:
  OvpackCommand() = delete;

  // Runs the subcommand that argv[1] names with the arguments after it.
  // Help goes to standard output, messages and a wrong command line's
  // usage to standard error. Returns an OvpackStatus.
  static int Run(int argc, char** argv);
};

#endif  // TOOLS_OVPACK_OVPACKCOMMAND_H_
