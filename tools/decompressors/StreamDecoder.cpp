#include "tools/decompressors/StreamDecoder.h"

int StreamDecoder::DecodeWhole(const char* p, size_t n, char* pOut, size_t nRoom, size_t& nMade,
                               int& nStreams) {
  nMade = 0;
  nStreams = 0;
  if (n == 0) return -1;
  bool bInStream = false;
  for (;;) {
    if (!bInStream) {
      if (Begin() != 0) return -1;
      bInStream = true;
    }
    // No room left while the stream goes on: the output does not fit.
    if (nMade == nRoom) return -1;
    size_t nUsed = 0;
    size_t nGiven = 0;
    const int rc = Step(p, n, nUsed, pOut + nMade, nRoom - nMade, nGiven);
    p += nUsed;
    n -= nUsed;
    nMade += nGiven;
    if (rc == kStreamEnd) {
      ++nStreams;
      bInStream = false;
      if (n == 0) return 0;
    } else if (rc != kGoOn || (nUsed == 0 && nGiven == 0)) {
      // A failure, or a stream that wants bytes the piece does not have.
      return -1;
    }
  }
}
