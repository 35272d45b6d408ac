// ElfIdent: the class and machine of an executable file, enough to tell
// whether a decompressor runs on the same machine as a launcher.
#ifndef TOOLS_OVPACK_ELFIDENT_H_
#define TOOLS_OVPACK_ELFIDENT_H_

#include <string>

struct ElfIdent {
  bool bElf = false;  // the file begins with the ELF magic number
  int nClass = 0;     // 1 for 32-bit, 2 for 64-bit
  int nMachine = 0;   // e_machine: 3 Intel 80386, 62 x86-64

  // Reads the identification from the first bytes of a file's contents.
  static ElfIdent FromBytes(const char* pData, size_t nSize);

  // True when both are ELF files of the same class and machine.
  bool SameMachine(const ElfIdent& other) const {
    return bElf && other.bElf && nClass == other.nClass && nMachine == other.nMachine;
  }

  // "ELF 32-bit Intel 80386", "ELF 64-bit x86-64", "not an ELF executable", ...
  std::string Describe() const;

  // The kit's name of the machine, "i386" or "x86_64", or null for any
  // other file.
  const char* ArchName() const;
};

#endif  // TOOLS_OVPACK_ELFIDENT_H_
