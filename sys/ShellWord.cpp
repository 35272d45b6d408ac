#include "sys/ShellWord.h"

std::string ShellWord::Quote(const std::string& sz) {
  std::string out = "'";
  for (char c : sz) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}
