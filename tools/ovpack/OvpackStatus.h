// Exit statuses and messages of ovpack, shared by its subcommands.
//
// Every refusal or failure is one line on standard error beginning with
// "ovpack: ", and the subcommand ends with one of the statuses below.
#ifndef TOOLS_OVPACK_OVPACKSTATUS_H_
#define TOOLS_OVPACK_OVPACKSTATUS_H_

enum OvpackStatus {
  kOvpackOk = 0,          // done
  kOvpackFailed = 1,      // refused or failed: bad input, unreadable file, a tool failed
  kOvpackUsage = 2,       // bad command line: unknown subcommand, option or tag
  kOvpackNotPackage = 3,  // info/list/extract/verify: the file is not an installer package
  kOvpackDamaged = 3,     // verify: a piece (or the signature) does not match
  kOvpackNotSigned = 4,   // verify --key: the package carries no signature
  kOvpackOtherKey = 5,    // verify --key: it is signed by another key than the one given
};

// Prints "ovpack: " and the formatted message and a newline to standard
// error, nothing once an interruption is pending (Interruption). Returns
// nStatus, so that a caller can write return Fail(...).
__attribute__((format(printf, 2, 3))) int Fail(int nStatus, const char* szFormat, ...);

// Prints "ovpack: warning: " and the formatted message and a newline to
// standard error.
__attribute__((format(printf, 1, 2))) void Warn(const char* szFormat, ...);

#endif  // TOOLS_OVPACK_OVPACKSTATUS_H_
