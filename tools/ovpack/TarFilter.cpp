#include "tools/ovpack/TarFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tools/ovpack/OvpackStatus.h"

namespace {

const size_t kBlockSize = 512;
// Long names and pax records of any real archive fit many times over.
const long long kMaxExtended = 1 << 20;

long long BlocksOf(long long nBytes) {
  return (nBytes + static_cast<long long>(kBlockSize) - 1) / static_cast<long long>(kBlockSize);
}

// A numeric header field: octal digits (with blanks or NULs around them), or
// the base-256 form of large values. Returns -1 when it is neither.
long long ParseNumber(const char* p, size_t n) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  if (n > 0 && (u[0] & 0x80) != 0) {
    if ((u[0] & 0x40) != 0) return -1;  // negative
    unsigned long long v = u[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 55 != 0) return -1;
      v = (v << 8) | u[i];
    }
    return static_cast<long long>(v);
  }
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  long long v = 0;
  bool bDigits = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60 != 0) return -1;
    v = v * 8 + (p[i] - '0');
    bDigits = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return -1;
  }
  return bDigits ? v : 0;
}

// Writes v into the header field of n bytes: octal digits and a NUL, or the
// base-256 form when the digits do not fit.
void PutNumber(char* p, size_t n, long long v) {
  if (v < (1LL << (3 * (n - 1)))) {
    char buf[24];
    snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(n - 1), v);
    memcpy(p, buf, n);  // the digits and the NUL
    return;
  }
  for (size_t i = n; i-- > 1; v >>= 8) p[i] = static_cast<char>(v & 0xff);
  p[0] = static_cast<char>(0x80);
}

// A decimal pax value as tar takes it: digits alone. Returns -1 otherwise.
long long ParseDecimal(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return atoll(s.c_str());
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// tar keeps a name or link target from a pax record up to a NUL.
std::string Text(const std::string& value) { return value.substr(0, value.find('\0')); }

bool ChecksumOk(const char* block) {
  const long long stored = ParseNumber(block + 148, 8);
  long long sumUnsigned = 0, sumSigned = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const bool bInField = i >= 148 && i < 156;
    sumUnsigned += bInField ? ' ' : static_cast<unsigned char>(block[i]);
    sumSigned += bInField ? ' ' : static_cast<signed char>(block[i]);
  }
  return stored == sumUnsigned || stored == sumSigned;
}

void SetChecksum(char* block) {
  memset(block + 148, ' ', 8);
  long long sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) sum += static_cast<unsigned char>(block[i]);
  char buf[8];
  snprintf(buf, sizeof buf, "%06llo", sum & 0777777);
  memcpy(block + 148, buf, 7);  // six digits and a NUL; the blank stays
}

// A block of zeros: the end of the archive.
bool IsZeroBlock(const char* block) {
  return block[0] == 0 && memcmp(block, block + 1, kBlockSize - 1) == 0;
}

// The ustar form, whose prefix field holds the start of a long name (the
// old GNU form keeps times and a sparse map there).
bool IsUstar(const char* block) { return memcmp(block + 257, "ustar\0", 6) == 0; }

bool IsExtended(char type) {
  return type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K';
}

// tar writes a file for every type it does not know as well as for the
// regular ones; links, devices, FIFOs, directories, volume labels and
// continued files it handles apart.
bool MakesFile(char type) { return type == '\0' || strchr("123456DVM", type) == nullptr; }

// The records passed on with a member besides those the filter writes: the
// times, which change nothing of where members lie.
bool IsCarried(const std::string& key) {
  return key == "mtime" || key == "atime" || key == "ctime";
}

// A record of a sparse file's map, its real size or its name, in any of the
// pax forms (0.0, 0.1, 1.0): tar would read the member's data by a map.
bool IsSparseRecord(const std::string& key) { return key.compare(0, 11, "GNU.sparse.") == 0; }

void AppendRecord(std::string& data, const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) ++n;
  data += std::to_string(n) + body;
}

}  // namespace

int TarFilter::Take(const char* p, size_t n, std::string& out) {
  if (n == 0) {
    // tar reads a stream that stops at a header's boundary, or inside a
    // header it never sees, as a whole archive: the members after the cut
    // would be missing without a word.
    if (m_state == kEnd) return 0;
    return Fail(-1, "the archive of %s is cut short: it ends before its end-of-archive block",
                m_source.c_str());
  }
  size_t off = 0;
  if (!m_partial.empty()) {
    const size_t take = std::min(kBlockSize - m_partial.size(), n);
    m_partial.append(p, take);
    off = take;
    if (m_partial.size() < kBlockSize) return 0;
    const std::string block = m_partial;
    m_partial.clear();
    if (TakeBlock(block.data(), out) != 0) return -1;
  }
  while (n - off >= kBlockSize) {
    if (m_state == kEnd) return 0;
    if (m_state == kData) {
      // Whole runs of data at once: the bulk of the stream.
      long long nRun = static_cast<long long>((n - off) / kBlockSize);
      if (nRun > m_nBlocksLeft) nRun = m_nBlocksLeft;
      const size_t nBytes = static_cast<size_t>(nRun) * kBlockSize;
      if (!m_bSkip) out.append(p + off, nBytes);
      off += nBytes;
      m_nBlocksLeft -= nRun;
      if (m_nBlocksLeft == 0) m_state = kHeader;
      continue;
    }
    if (TakeBlock(p + off, out) != 0) return -1;
    off += kBlockSize;
  }
  if (m_state != kEnd) m_partial.append(p + off, n - off);
  return 0;
}

int TarFilter::TakeBlock(const char* block, std::string& out) {
  switch (m_state) {
    case kEnd:
      return 0;
    case kData:
      if (!m_bSkip) out.append(block, kBlockSize);
      if (--m_nBlocksLeft == 0) m_state = kHeader;
      return 0;
    case kExtended:
      m_extended.append(block, kBlockSize);
      if (--m_nBlocksLeft > 0) return 0;
      m_state = kHeader;
      return EndExtended();
    case kHeader:
      return TakeHeader(block, out);
  }
  return 0;
}

int TarFilter::TakeHeader(const char* block, std::string& out) {
  if (IsZeroBlock(block)) {
    // The end of the archive; what follows is never tar's to read.
    out.append(2 * kBlockSize, '\0');
    m_state = kEnd;
    return 0;
  }
  if (!ChecksumOk(block)) return Damaged("tar header");
  if (IsExtended(block[156])) {
    // An extended header's own size is that of its header: tar applies
    // what it says to the next member only.
    const long long size = ParseNumber(block + 124, 12);
    if (size < 0) return Damaged("tar header");
    if (size > kMaxExtended) {
      return Fail(-1, "the archive of %s holds an extended header of %lld bytes", m_source.c_str(),
                  size);
    }
    return StartExtended(block[156], size);
  }
  Member m;
  if (ReadMember(block, m) != 0) return -1;
  m_nBlocksLeft = BlocksOf(m.size);
  m_state = m_nBlocksLeft > 0 ? kData : kHeader;
  const char* szWhy = WhyLeftOut(m);
  m_bSkip = szWhy != nullptr;
  if (m_bSkip) {
    Warn("left out %s: %s", m.name.c_str(), szWhy);
    m_skippedNames.insert(m.name);
    ++m_nSkipped;
    return 0;
  }
  return PassOn(block, m, out);
}

int TarFilter::StartExtended(char type, long long size) {
  m_chExtended = type;
  m_extended.clear();
  m_nExtendedSize = size;
  m_nBlocksLeft = BlocksOf(size);
  if (m_nBlocksLeft == 0) return EndExtended();
  m_state = kExtended;
  return 0;
}

int TarFilter::EndExtended() {
  m_extended.resize(static_cast<size_t>(m_nExtendedSize));
  switch (m_chExtended) {
    case 'L':
      m_longName = Field(m_extended.data(), m_extended.size());
      m_bLongName = true;
      return 0;
    case 'K':
      m_longLink = Field(m_extended.data(), m_extended.size());
      m_bLongLink = true;
      return 0;
    case 'g':
      return ReadRecords(m_global);
    default:
      return ReadRecords(m_local);
  }
}

int TarFilter::ReadRecords(std::vector<Record>& records) const {
  records.clear();
  const std::string& data = m_extended;
  size_t at = 0;
  while (at < data.size()) {
    char* end = nullptr;
    const long long len = strtoll(data.c_str() + at, &end, 10);
    const size_t space = static_cast<size_t>(end - data.c_str());
    if (len <= 0 || at + static_cast<size_t>(len) > data.size() || space >= data.size() ||
        data[space] != ' ' || data[at + static_cast<size_t>(len) - 1] != '\n') {
      return Damaged("extended header");
    }
    const std::string record = data.substr(space + 1, at + static_cast<size_t>(len) - 2 - space);
    const size_t eq = record.find('=');
    if (eq == std::string::npos || eq == 0) return Damaged("extended header");
    records.push_back({record.substr(0, eq), record.substr(eq + 1)});
    at += static_cast<size_t>(len);
  }
  return 0;
}

int TarFilter::ReadMember(const char* block, Member& m) {
  m.type = block[156];
  m.mode = ParseNumber(block + 100, 8);
  const long long nHeaderSize = ParseNumber(block + 124, 12);
  if (m.mode < 0 || nHeaderSize < 0) return Damaged("tar header");
  m.size = nHeaderSize;
  m.name = Field(block, 100);
  const std::string prefix = Field(block + 345, 155);
  if (IsUstar(block) && !prefix.empty()) m.name = prefix + "/" + m.name;
  m.link = Field(block + 157, 100);
  if (m_bLongName) m.name = m_longName;
  if (m_bLongLink) m.link = m_longLink;
  m.bExtended = m_bLongName || m_bLongLink || !m_global.empty() || !m_local.empty();
  bool bSparse = m.type == 'S';
  for (const std::vector<Record>* pRecords : {&m_global, &m_local}) {
    for (const Record& r : *pRecords) bSparse = bSparse || IsSparseRecord(r.key);
  }
  bool bSparseName = false;
  int rc = ApplyRecords(m_global, m, bSparseName);
  if (rc == 0) rc = ApplyRecords(m_local, m, bSparseName);
  m_local.clear();
  m_longName.clear();
  m_longLink.clear();
  m_bLongName = m_bLongLink = false;
  if (rc != 0) return -1;

  // A sparse member's data is a map and the pieces it places: a map that
  // tar and the filter read apart (the forms differ in where it lies and
  // which header field ends it) would let tar take the next header from
  // data, so none goes through.
  if (bSparse) {
    return Fail(-1,
                "the archive of %s holds %s as a sparse file, which extract does not unpack; "
                "make the archive without --sparse",
                m_source.c_str(), m.name.c_str());
  }
  if (m.type >= '1' && m.type <= '6' && (m.size != 0 || nHeaderSize != 0)) {
    return Fail(-1, "the archive of %s holds %s with data of its own, which tar would not read",
                m_source.c_str(), m.name.c_str());
  }
  return 0;
}

int TarFilter::ApplyRecords(const std::vector<Record>& records, Member& m,
                            bool& bSparseName) const {
  for (const Record& r : records) {
    if (r.key == "path") {
      if (!bSparseName) m.name = Text(r.value);
    } else if (r.key == "GNU.sparse.name") {
      m.name = Text(r.value);
      bSparseName = true;
    } else if (r.key == "linkpath") {
      m.link = Text(r.value);
    } else if (r.key == "size") {
      m.size = ParseDecimal(r.value);
      if (m.size < 0) return Damaged("extended header");
    } else if (IsCarried(r.key)) {
      m.carried.push_back(r);
    }
  }
  return 0;
}

const char* TarFilter::WhyLeftOut(const Member& m) const {
  if (m.type == '3' || m.type == '4') return "a device node";
  if (m.type == '6') return "a FIFO";
  if (m.type == '1' && m_skippedNames.count(m.link) != 0) return "a hard link to a member left out";
  if (MakesFile(m.type) && (m.mode & 04000) != 0) return "a setuid file";
  if (MakesFile(m.type) && (m.mode & 02000) != 0) return "a setgid file";
  return nullptr;
}

int TarFilter::PassOn(const char* block, const Member& m, std::string& out) const {
  char header[kBlockSize];
  memcpy(header, block, kBlockSize);
  const bool bDirectory = m.type == '5' || m.type == 'D';
  PutNumber(header + 100, 8, m.mode & (bDirectory ? 01777 : 07777));
  PutNumber(header + 124, 12, m.size);
  if (m.bExtended) {
    // What the header's fields would say otherwise goes, so that tar reads
    // the name and link target of the records alone.
    memset(header, 0, 100);
    memset(header + 157, 0, 100);
    if (IsUstar(header)) memset(header + 345, 0, 155);
    std::string data;
    AppendRecord(data, "size", std::to_string(m.size));
    for (const Record& r : m.carried) AppendRecord(data, r.key, r.value);
    AppendRecord(data, "path", m.name);
    if (!m.link.empty()) AppendRecord(data, "linkpath", m.link);
    if (static_cast<long long>(data.size()) > kMaxExtended) {
      return Fail(-1, "the archive of %s holds %zu bytes of extended records for one member",
                  m_source.c_str(), data.size());
    }
    char pax[kBlockSize] = {};
    memcpy(pax, "././@PaxHeader", 14);
    PutNumber(pax + 100, 8, 0644);
    PutNumber(pax + 108, 8, 0);
    PutNumber(pax + 116, 8, 0);
    PutNumber(pax + 124, 12, static_cast<long long>(data.size()));
    PutNumber(pax + 136, 12, 0);
    pax[156] = 'x';
    memcpy(pax + 257,
           "ustar\0"
           "00",
           8);
    SetChecksum(pax);
    out.append(pax, kBlockSize);
    out += data;
    out.append(static_cast<size_t>(BlocksOf(static_cast<long long>(data.size()))) * kBlockSize -
                   data.size(),
               '\0');
  }
  SetChecksum(header);
  out.append(header, kBlockSize);
  return 0;
}

int TarFilter::Damaged(const char* szWhat) const {
  return Fail(-1, "the archive of %s holds a damaged %s", m_source.c_str(), szWhat);
}
