// TarStream: tar archives put together block by block, for tests that need
// what no tar program writes on request: extended headers that change the
// size of the next member, headers hidden in a member's data, odd types.
// Each call appends to the bytes; header blocks get a valid checksum.
// Header only.
#ifndef TESTS_SUPPORT_TARSTREAM_H_
#define TESTS_SUPPORT_TARSTREAM_H_

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace orvex_test {

class TarStream {
 public:
  // A ustar header block; size is what its size field says (the data is
  // added apart), major and minor are those of a device node.
  TarStream& Add(const std::string& name, char type, long long size = 0, int mode = 0644,
                 const std::string& link = "", int major = 0, int minor = 0) {
    char block[kBlock] = {};
    memcpy(block, name.data(), std::min<size_t>(name.size(), 100));
    snprintf(block + 100, 8, "%07o", mode);
    snprintf(block + 108, 8, "%07o", 0);
    snprintf(block + 116, 8, "%07o", 0);
    snprintf(block + 124, 12, "%011llo", size);
    snprintf(block + 136, 12, "%011o", 946684800);
    block[156] = type;
    memcpy(block + 157, link.data(), std::min<size_t>(link.size(), 100));
    memcpy(block + 257, "ustar\00000", 8);  // "ustar", a NUL, the version "00"
    snprintf(block + 329, 8, "%07o", major);
    snprintf(block + 337, 8, "%07o", minor);
    memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    snprintf(block + 148, 8, "%06o", sum);
    bytes_.append(block, kBlock);
    return *this;
  }

  // Bytes as they stand (data, or blocks made by another TarStream), padded
  // with zeros to whole blocks.
  TarStream& Data(const std::string& data) {
    bytes_ += data;
    bytes_.append((kBlock - data.size() % kBlock) % kBlock, '\0');
    return *this;
  }

  // A regular file with its contents.
  TarStream& File(const std::string& name, const std::string& data, int mode = 0644) {
    return Add(name, '0', static_cast<long long>(data.size()), mode).Data(data);
  }

  // An extended header of the type ('x', 'g' or 'X') holding the records
  // "<length> key=value\n", and its data.
  TarStream& Extended(char type, const std::vector<std::pair<std::string, std::string>>& records) {
    std::string data;
    for (const auto& r : records) {
      const std::string body = " " + r.first + "=" + r.second + "\n";
      size_t n = body.size() + 1;
      while (std::to_string(n).size() + body.size() != n) ++n;
      data += std::to_string(n) + body;
    }
    return Add("PaxHeaders/member", type, static_cast<long long>(data.size())).Data(data);
  }

  // The end of the archive: two zero blocks, then zeros to a whole record
  // of 10 KiB as tar writes it.
  TarStream& End() {
    bytes_.append(2 * kBlock, '\0');
    bytes_.append((kRecord - bytes_.size() % kRecord) % kRecord, '\0');
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  static const size_t kBlock = 512;
  static const size_t kRecord = 10240;
  std::string bytes_;
};

}  // namespace orvex_test

#endif  // TESTS_SUPPORT_TARSTREAM_H_
