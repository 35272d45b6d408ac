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
  int IgnoresTrailingBytes() const override { return 0; }
  int DamagedStatus() const override { return 1; }
  const char* FormatName() const override { return "zstd"; }

 private:
  ZSTD_DCtx* m_pContext;  // owned; null until the first Begin
};

#endif  // TOOLS_DECOMPRESSORS_ZSTDDECODER_H_
