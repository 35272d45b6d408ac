// SerialDecoding: one input decoded in order on the calling thread, as its
// bytes arrive: the output of every step written out at once, the messages
// and exit statuses of DecompressorProgram (DecompressorProgram.h). The
// images decode this way on one thread, and ParallelDecoder hands it the
// pieces of the input that its threads could not decode on their own.
//
// One SerialDecoding at a time in a process: its output buffer is static.
#ifndef TOOLS_DECOMPRESSORS_SERIALDECODING_H_
#define TOOLS_DECOMPRESSORS_SERIALDECODING_H_

#include <stddef.h>

#include "tools/decompressors/StreamDecoder.h"

class SerialDecoding {
 public:
  // Take's result when every byte was taken in.
  enum { kTaken = -1 };

  // Decodes with decoder (not owned; it must outlive this) into outFd;
  // messages begin with "<szProgram>: ".
  SerialDecoding(StreamDecoder& decoder, int outFd, const char* szProgram);
  SerialDecoding(const SerialDecoding&) = delete;
  SerialDecoding& operator=(const SerialDecoding&) = delete;

  // Decodes the n bytes at p, which follow those of the calls before,
  // writing out what they give. Returns kTaken when all were taken in, else
  // the exit status to end with, its message printed: 0 (after a warning)
  // when they go on past the last stream with bytes that the format
  // ignores, and the caller should then read the rest of the input and
  // forget it.
  int Take(const char* p, size_t n);

  // Counts nStreams whole streams decoded elsewhere and written out in
  // their place. REQUIRES: !InStream().
  void AddStreams(int nStreams) { m_nStreams += nStreams; }

  // True when a stream has begun and not ended.
  bool InStream() const { return m_bInStream; }

  // Decodes everything readable from inFd: Take of each read, the rest of
  // the input read and forgotten after bytes that the format ignores, then
  // End. Returns the exit status, its message printed.
  int Run(int inFd);

  // At the end of the input: 0 when it was one or more whole streams, else
  // the exit status with its message printed.
  int End();

  // Prints "<szProgram>: <message>" on standard error; returns nStatus.
  static int Fail(int nStatus, const char* szProgram, const char* szFormat, ...)
      __attribute__((format(printf, 3, 4)));

 private:
  // The exit status for a step's failure rc, with its message.
  int Judge(int rc);

  StreamDecoder& m_decoder;
  int m_outFd;
  const char* m_szProgram;
  int m_nStreams;    // whole streams decoded
  bool m_bInStream;  // a stream has begun and not ended
};

#endif  // TOOLS_DECOMPRESSORS_SERIALDECODING_H_
