// TarFilter: the safe-extract rules, applied to a tar stream on its way from
// the decompressor into tar.
//
// It reads the stream header by header and passes on what tar may extract:
// device nodes, FIFOs, and regular files with the setuid or setgid bit are
// left out with their data (and with the extended headers that name them),
// as are hard links to a member left out; each is named in a warning. A
// directory keeps its entry with the setuid and setgid bits cleared.
// Nothing after the first zero block (the end of the archive) is passed on.
// A stream that cannot be read the way tar reads it (a header with a bad
// checksum, a member that claims data where tar reads none) is refused, so
// that tar never sees a header that the filter did not.
#ifndef TOOLS_OVPACK_TARFILTER_H_
#define TOOLS_OVPACK_TARFILTER_H_

#include <set>
#include <string>

class TarFilter {
 public:
  // source names the archive in messages.
  explicit TarFilter(const std::string& source) : m_source(source) {}
  TarFilter(const TarFilter&) = delete;
  TarFilter& operator=(const TarFilter&) = delete;

  // Takes the next n bytes of the stream (n == 0: its end) and appends what
  // tar is to read to out. Returns 0, or -1 with the message printed.
  int Take(const char* p, size_t n, std::string& out);

  // The number of members left out so far.
  int skipped() const { return m_nSkipped; }

 private:
  int TakeBlock(const char* block, std::string& out);
  int TakeHeader(const char* block, std::string& out);

  enum State { kHeader, kExtension, kExtended, kData, kEnd };

  std::string m_source;
  std::string m_partial;  // the start of a block not yet whole
  State m_state = kHeader;
  long long m_nBlocksLeft = 0;  // data blocks of the current member
  bool m_bSkip = false;         // the current member's blocks are left out
  // Extended headers ('x', 'L', 'K') waiting for the member they describe.
  std::string m_pending;
  char m_chExtended = 0;   // the type of the extended header being read
  std::string m_extended;  // its data
  long long m_nExtendedSize = 0;
  std::string m_longName, m_longLink, m_paxPath, m_paxLink;
  long long m_nPaxSize = -1;
  std::set<std::string> m_skippedNames;
  int m_nSkipped = 0;
};

#endif  // TOOLS_OVPACK_TARFILTER_H_
