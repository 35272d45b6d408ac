/*
 * Reads the class and machine out of the first 20 bytes of a file and turns them into message text
 * or an architecture name.
 */
#include "tools/ovpack/ElfIdent.h"

#include <cstring>

ElfIdent ElfIdent::FromBytes(const char* pData, size_t nSize) {
  ElfIdent id;
  // 20 bytes reach through both bytes of e_machine; shorter or foreign input returns the defaults,
  // with bElf false.
  if (nSize < 20 || memcmp(pData,
                           "\x7f"
                           "ELF",
                           4) != 0)
    return id;
  id.bElf = true;
  id.nClass = static_cast<unsigned char>(pData[4]);
  // e_machine follows e_type at offset 18; both x86 ABIs are little-endian.
  id.nMachine =
      static_cast<unsigned char>(pData[18]) | (static_cast<unsigned char>(pData[19]) << 8);
  return id;
}

std::string ElfIdent::Describe() const {
  if (!bElf) return "not an ELF executable";
  std::string s = nClass == 1 ? "ELF 32-bit" : nClass == 2 ? "ELF 64-bit" : "ELF";
  if (nMachine == 3) {
    s += " Intel 80386";
  } else if (nMachine == 62) {
    s += " x86-64";
  } else {
    s += " machine " + std::to_string(nMachine);
  }
  return s;
}

// Class and machine must agree: class 1 with machine 62 gives null.
const char* ElfIdent::ArchName() const {
  if (bElf && nClass == 1 && nMachine == 3) return "i386";
  if (bElf && nClass == 2 && nMachine == 62) return "x86_64";
  return nullptr;
}
