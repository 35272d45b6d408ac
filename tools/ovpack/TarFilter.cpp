#include "tools/ovpack/TarFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/ovpack/OvpackStatus.h"

namespace {

const size_t kBlockSize = 512;
// Long names and pax records of any real archive fit many times over.
const long long kMaxExtended = 1 << 20;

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

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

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

bool IsRegular(char type) { return type == '0' || type == '\0' || type == '7' || type == 'S'; }

}  // namespace

int TarFilter::Take(const char* p, size_t n, std::string& out) {
  if (n == 0) return 0;  // tar itself reports a stream that ends too early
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
    case kExtension:
      // Old GNU sparse maps go on in blocks of their own before the data.
      if (!m_bSkip) out.append(block, kBlockSize);
      if (block[504] == 0) m_state = m_nBlocksLeft > 0 ? kData : kHeader;
      return 0;
    case kExtended: {
      m_pending.append(block, kBlockSize);
      m_extended.append(block, kBlockSize);
      if (--m_nBlocksLeft > 0) return 0;
      m_extended.resize(static_cast<size_t>(m_nExtendedSize));
      m_state = kHeader;
      if (m_chExtended == 'L') {
        m_longName = Field(m_extended.data(), m_extended.size());
      } else if (m_chExtended == 'K') {
        m_longLink = Field(m_extended.data(), m_extended.size());
      } else {
        // "<length> <key>=<value>\n" records, the length counting all.
        size_t at = 0;
        while (at < m_extended.size()) {
          char* end = nullptr;
          const long long len = strtoll(m_extended.c_str() + at, &end, 10);
          const size_t space = static_cast<size_t>(end - m_extended.c_str());
          if (len <= 0 || at + static_cast<size_t>(len) > m_extended.size() ||
              space >= m_extended.size() || m_extended[space] != ' ' ||
              m_extended[at + static_cast<size_t>(len) - 1] != '\n') {
            return Fail(-1, "the archive of %s holds a damaged extended header", m_source.c_str());
          }
          const std::string record =
              m_extended.substr(space + 1, at + static_cast<size_t>(len) - 1 - (space + 1));
          const size_t eq = record.find('=');
          const std::string key = record.substr(0, eq);
          const std::string value = eq == std::string::npos ? "" : record.substr(eq + 1);
          if (key == "path") {
            m_paxPath = value;
          } else if (key == "linkpath") {
            m_paxLink = value;
          } else if (key == "size") {
            char* e = nullptr;
            m_nPaxSize = strtoll(value.c_str(), &e, 10);
            if (value.empty() || *e != '\0' || m_nPaxSize < 0) {
              return Fail(-1, "the archive of %s holds a damaged extended header",
                          m_source.c_str());
            }
          }
          at += static_cast<size_t>(len);
        }
      }
      return 0;
    }
    case kHeader:
      return TakeHeader(block, out);
  }
  return 0;
}

int TarFilter::TakeHeader(const char* block, std::string& out) {
  bool bZero = true;
  for (size_t i = 0; i < kBlockSize && bZero; ++i) bZero = block[i] == 0;
  if (bZero) {
    // The end of the archive; what follows is never tar's to read.
    out.append(2 * kBlockSize, '\0');
    m_state = kEnd;
    return 0;
  }
  if (!ChecksumOk(block)) {
    return Fail(-1, "the archive of %s holds a damaged tar header", m_source.c_str());
  }
  const char type = block[156];
  long long size = m_nPaxSize >= 0 ? m_nPaxSize : ParseNumber(block + 124, 12);
  if (size < 0) return Fail(-1, "the archive of %s holds a damaged tar header", m_source.c_str());
  const long long nBlocks = (size + static_cast<long long>(kBlockSize) - 1) / kBlockSize;

  if (type == 'x' || type == 'L' || type == 'K') {
    if (size > kMaxExtended) {
      return Fail(-1, "the archive of %s holds an extended header of %lld bytes", m_source.c_str(),
                  size);
    }
    m_pending.append(block, kBlockSize);
    m_chExtended = type;
    m_extended.clear();
    m_nExtendedSize = size;
    m_nBlocksLeft = nBlocks;
    m_nPaxSize = -1;
    m_state = nBlocks > 0 ? kExtended : kHeader;
    return 0;
  }

  std::string name = !m_paxPath.empty() ? m_paxPath : m_longName;
  if (name.empty()) {
    name = Field(block, 100);
    const std::string prefix = Field(block + 345, 155);
    if (memcmp(block + 257, "ustar\0", 6) == 0 && !prefix.empty()) name = prefix + "/" + name;
  }
  const std::string link = !m_paxLink.empty()    ? m_paxLink
                           : !m_longLink.empty() ? m_longLink
                                                 : Field(block + 157, 100);
  m_paxPath.clear();
  m_paxLink.clear();
  m_longName.clear();
  m_longLink.clear();
  m_nPaxSize = -1;

  const long long mode = ParseNumber(block + 100, 8);
  if (mode < 0) return Fail(-1, "the archive of %s holds a damaged tar header", m_source.c_str());
  if (type >= '1' && type <= '6' && size != 0) {
    return Fail(-1, "the archive of %s holds %s with data of its own, which tar would not read",
                m_source.c_str(), name.c_str());
  }

  const char* szWhy = nullptr;
  if (type == '3' || type == '4') {
    szWhy = "a device node";
  } else if (type == '6') {
    szWhy = "a FIFO";
  } else if (IsRegular(type) && (mode & 06000) != 0) {
    szWhy = (mode & 04000) != 0 ? "a setuid file" : "a setgid file";
  } else if (type == '1' && m_skippedNames.count(link) != 0) {
    szWhy = "a hard link to a member left out";
  }

  const bool bExtension = type == 'S' && block[482] != 0;
  m_nBlocksLeft = nBlocks;
  m_state = bExtension ? kExtension : nBlocks > 0 ? kData : kHeader;
  if (szWhy != nullptr) {
    Warn("left out %s: %s", name.c_str(), szWhy);
    m_skippedNames.insert(name);
    ++m_nSkipped;
    m_pending.clear();
    m_bSkip = true;
    return 0;
  }
  m_bSkip = false;
  out += m_pending;
  m_pending.clear();
  if (type == '5' && (mode & 06000) != 0) {
    char copy[kBlockSize];
    memcpy(copy, block, kBlockSize);
    char buf[8];
    snprintf(buf, sizeof buf, "%07llo", static_cast<unsigned long long>(mode & 01777));
    memcpy(copy + 100, buf, 8);
    SetChecksum(copy);
    out.append(copy, kBlockSize);
    return 0;
  }
  out.append(block, kBlockSize);
  return 0;
}
