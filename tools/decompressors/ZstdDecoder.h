// ZstdDecoder: zstd frames through libzstd. Frames may follow each other
// (skippable frames are passed over); any other bytes after the last frame
// are an error, as zstd makes them.
#ifndef TOOLS_DECOMPRESSORS_ZSTDDECODER_H_
#define TOOLS_DECOMPRESSORS_ZSTDDECODER_H_

#include <zstd.h>

#include "tools/decompressors/StreamDecoder.h"

class ZstdDecoder : public StreamDecoder {
 public:
  ZstdDecoder();
  ~ZstdDecoder() override;

  int Begin() override;
  int Step(const char* pIn, size_t nIn, size_t& nUsed, char* pOut, size_t nOut,
           size_t& nMade) override;
  // In one call of libzstd, straight into pOut.
  int DecodeWhole(const char* p, size_t n, char* pOut, size_t nRoom, size_t& nMade,
                  int& nStreams) override;
  StreamDecoder* NewDecoder() const override;
  // The magic number of a frame (not of a skippable one) and a frame
  // header descriptor whose reserved bit is clear.
  size_t FindStart(const char* p, size_t n) const override;
  size_t StartBytes() const override { return 5; }
  // A thread decodes some 1 GB/s: four outrun any pipe into tar.
  int MostThreads() const override { return 4; }
  int IgnoresTrailingBytes() const override { return 0; }
  int DamagedStatus() const override { return 1; }
  const char* FormatName() const override { return "zstd"; }

 private:
  ZSTD_DCtx* m_pContext;  // owned; null until the first Begin
};

#endif  // TOOLS_DECOMPRESSORS_ZSTDDECODER_H_
