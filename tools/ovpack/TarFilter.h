// TarFilter: the safe-extract rules, applied to a tar stream on its way from
// the decompressor into tar.
//
// It reads the stream header by header and follows, as tar does, what
// changes how tar reads the next member: pax extended headers ('x', and
// Solaris 'X'; the last one before a member counts), global ones ('g'; each
// replaces the one before and holds for every member after it), GNU long
// names and link targets ('L', 'K'; the last of each counts). Names, link
// targets and sizes come from them in tar's order: the header, the long name
// or link, the global records, the member's own records, a sparse file's own
// name last.
//
// What it passes on is a stream of its own making, which tar can read only
// as the filter did: no extended header goes through; a member that had any
// gets one fresh pax header of its size, name and link target as the filter
// read them (with its times, which move nothing), and every
// member header passed on has its size and mode fields and its checksum
// written anew.
//
// Device nodes, FIFOs, and files with the setuid or setgid bit are left out
// with their data, as are hard links to a member left out; each is named in
// a warning. A directory keeps its entry with the setuid and setgid bits
// cleared. Nothing after the first zero block (the end of the archive) is
// passed on, and a stream that ends before that block is refused. A stream
// that cannot be read the way tar reads it (a header with a bad checksum, a
// damaged extended header, a member that claims data where tar reads none)
// is refused, and so is a sparse member in any form
// (an old GNU or star 'S' header, pax "GNU.sparse.*" records of the
// versions 0.0, 0.1 and 1.0): its map is never passed through, and no
// member's data is ever read as tar would read a map.
#ifndef TOOLS_OVPACK_TARFILTER_H_
#define TOOLS_OVPACK_TARFILTER_H_

#include <set>
#include <string>
#include <vector>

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
  // One "<length> <key>=<value>\n" record of a pax header.
  struct Record {
    std::string key, value;
  };
  // A member as tar reads it.
  struct Member {
    char type = 0;
    long long mode = 0;
    long long size = 0;
    std::string name, link;
    bool bExtended = false;       // extended headers applied to it
    std::vector<Record> carried;  // their records passed on as they are
  };

  int TakeBlock(const char* block, std::string& out);
  int TakeHeader(const char* block, std::string& out);
  // Reads the next extended header of the type, with size bytes of data.
  int StartExtended(char type, long long size);
  // Takes in the extended header just read.
  int EndExtended();
  // Parses the records of the extended header just read into records.
  int ReadRecords(std::vector<Record>& records) const;
  // Reads the member of the header block with what the extended headers
  // before it say, and forgets those that held for it alone.
  int ReadMember(const char* block, Member& m);
  int ApplyRecords(const std::vector<Record>& records, Member& m, bool& bSparseName) const;
  // Why the member is left out, or null when tar may have it.
  const char* WhyLeftOut(const Member& m) const;
  // Appends the member's fresh pax header (if it needs one) and its header.
  int PassOn(const char* block, const Member& m, std::string& out) const;
  int Damaged(const char* szWhat) const;

  enum State { kHeader, kExtended, kData, kEnd };

  std::string m_source;
  std::string m_partial;  // the start of a block not yet whole
  State m_state = kHeader;
  long long m_nBlocksLeft = 0;  // data blocks of the current member
  bool m_bSkip = false;         // the current member's blocks are left out
  char m_chExtended = 0;        // the type of the extended header being read
  std::string m_extended;       // its data
  long long m_nExtendedSize = 0;
  // What the extended headers read so far say of the members to come.
  std::vector<Record> m_global;  // the last 'g': of every member
  std::vector<Record> m_local;   // the last 'x' or 'X': of the next member
  std::string m_longName, m_longLink;
  bool m_bLongName = false, m_bLongLink = false;
  std::set<std::string> m_skippedNames;
  int m_nSkipped = 0;
};

#endif  // TOOLS_OVPACK_TARFILTER_H_
