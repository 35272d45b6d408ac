// ZipDirectory: the members of a zip archive as its central directory lists
// them, with the Unix mode that the archiving machine recorded; enough to
// tell which members the safe-extract rules leave out before unzip runs.
#ifndef TOOLS_OVPACK_ZIPDIRECTORY_H_
#define TOOLS_OVPACK_ZIPDIRECTORY_H_

#include <sys/types.h>

#include <string>
#include <vector>

class ZipDirectory {
 public:
  struct Member {
    std::string name;
    bool bUnixMode = false;  // mode was recorded by a Unix machine
    mode_t mode = 0;         // type and permission bits, when bUnixMode
  };

  ZipDirectory() = delete;

  // Reads the central directory of the zip file open at fd (size bytes),
  // also a zip64 one. Returns 0, or -1 when the file holds none that can be
  // read (errno set for a failed read).
  static int Read(int fd, long long size, std::vector<Member>& members);

  // Why the safe-extract rules leave m out ("a device node", "a FIFO", "a
  // socket", "a setuid file", "a setgid file"), or null when they do not.
  static const char* Unsafe(const Member& m);
};

#endif  // TOOLS_OVPACK_ZIPDIRECTORY_H_
