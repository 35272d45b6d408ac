// Bzip2Decoder: bzip2 streams through libbz2. Streams may follow each other
// (as bzip2 and parallel compressors write them); bytes after the last one
// that do not begin another are ignored with a warning, as bzip2 does.
#ifndef TOOLS_DECOMPRESSORS_BZIP2DECODER_H_
#define TOOLS_DECOMPRESSORS_BZIP2DECODER_H_

#include <bzlib.h>

#include "tools/decompressors/StreamDecoder.h"

class Bzip2Decoder : public StreamDecoder {
 public:
  Bzip2Decoder();
  ~Bzip2Decoder() override;

  int Begin() override;
  int Step(const char* pIn, size_t nIn, size_t& nUsed, char* pOut, size_t nOut,
           size_t& nMade) override;
  StreamDecoder* NewDecoder() const override;
  // "BZh", the block size digit, then the magic of a block or of the end.
  size_t FindStart(const char* p, size_t n) const override;
  size_t StartBytes() const override { return 10; }
  // A thread decodes some 30 MB/s.
  int MostThreads() const override { return 16; }
  int IgnoresTrailingBytes() const override { return 1; }
  int DamagedStatus() const override { return 2; }
  const char* FormatName() const override { return "bzip2"; }

 private:
  // Ends the library's stream, if one is open.
  void End();

  bz_stream m_stream;
  bool m_bOpen;  // BZ2_bzDecompressInit succeeded and no End since
};

#endif  // TOOLS_DECOMPRESSORS_BZIP2DECODER_H_
