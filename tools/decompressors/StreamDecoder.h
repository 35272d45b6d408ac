// StreamDecoder: one compressed format, decoded from memory into memory step
// by step. The kit's decompressor images are a DecompressorProgram driving
// one of these (Bzip2Decoder, ZstdDecoder).
//
// A decoder is used by one thread. It owns whatever its library allocates
// and releases it when it goes. ParallelDecoder gives each of its threads a
// decoder of its own (NewDecoder) and cuts the input where a stream may
// begin (FindStart).
#ifndef TOOLS_DECOMPRESSORS_STREAMDECODER_H_
#define TOOLS_DECOMPRESSORS_STREAMDECODER_H_

#include <stddef.h>

class StreamDecoder {
 public:
  // Results of Step.
  enum {
    kGoOn = 0,        // call again: with more input, or with room for more output
    kStreamEnd = 1,   // a whole stream (or frame) has been decoded and handed out
    kNotFormat = -1,  // the bytes where a stream should begin are not of this format
    kDamaged = -2,    // the data is damaged
    kNoMemory = -3,   // the library could not allocate what the data needs
  };

  StreamDecoder() = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  virtual ~StreamDecoder() = default;

  // Prepares the decoding of a stream: before the first and after each
  // kStreamEnd when more bytes follow. Returns 0, or -1 when out of memory.
  virtual int Begin() = 0;

  // Decodes from the nIn bytes at pIn into the nOut bytes of room at pOut
  // (nOut > 0) and sets nUsed and nMade to the bytes taken and written.
  // Returns one of the results above. After kStreamEnd the bytes from
  // pIn + nUsed on belong to whatever follows the stream.
  virtual int Step(const char* pIn, size_t nIn, size_t& nUsed, char* pOut, size_t nOut,
                   size_t& nMade) = 0;

  // Decodes the n bytes at p, which must be whole streams one after the
  // other and nothing else, into the nRoom bytes at pOut: sets nMade to the
  // bytes written and nStreams to the streams decoded. Returns 0, or -1 when
  // the bytes are anything else (damaged, cut, followed by other bytes) or
  // their output does not fit; nMade and nStreams then mean nothing. The
  // decoder may be used again afterwards. This implementation steps through
  // the streams with Begin and Step.
  virtual int DecodeWhole(const char* p, size_t n, char* pOut, size_t nRoom, size_t& nMade,
                          int& nStreams);

  // A new decoder of the same format, owned by the caller; null when out of
  // memory.
  virtual StreamDecoder* NewDecoder() const = 0;

  // The offset of the first place in the n bytes at p where a stream of the
  // format may begin, judged by its first StartBytes() bytes (which must
  // lie within the n bytes); n when there is none. A place found this way
  // may still be a chance match inside a stream: DecodeWhole tells.
  virtual size_t FindStart(const char* p, size_t n) const = 0;
  virtual size_t StartBytes() const = 0;

  // The most threads worth decoding the format on: past them the output
  // comes faster than a pipe into tar takes it.
  virtual int MostThreads() const = 0;

  // 1 when bytes after the last whole stream that do not begin another are
  // ignored with a warning (bzip2's way), 0 when they are an error.
  virtual int IgnoresTrailingBytes() const = 0;

  // The exit status for damaged, truncated or foreign input: 2 for bzip2,
  // 1 for zstd, as their own programs end.
  virtual int DamagedStatus() const = 0;

  // The format's name for messages: "bzip2", "zstd".
  virtual const char* FormatName() const = 0;
};

#endif  // TOOLS_DECOMPRESSORS_STREAMDECODER_H_
