// ShellWord: a text made into one word that a POSIX shell takes literally.
//
// Static members only. Every command line the kit builds from a path or a
// name that came from outside puts it through Quote, so that blanks, quotes,
// "$", ";" and the like change nothing in what the command does.
#ifndef SYS_SHELLWORD_H_
#define SYS_SHELLWORD_H_

#include <string>

class ShellWord {
 public:
  ShellWord() = delete;

  // sz enclosed in single quotes, each single quote inside it written as
  // '\'' (close, escaped quote, reopen). "it's" gives 'it'\''s'.
  static std::string Quote(const std::string& sz);
};

#endif  // SYS_SHELLWORD_H_
