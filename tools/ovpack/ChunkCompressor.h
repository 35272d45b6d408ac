// ChunkCompressor: compresses a stream of bytes as independent pieces on
// several threads, for archives that decode on several threads too.
//
// The input is cut into pieces of ChunkBytes(format) bytes (the last one
// shorter); each becomes a whole bzip2 stream (level 9) or a whole zstd
// frame (level 19, with its content size and checksum), written one after
// the other: standard data that bzip2 -dc and zstd -dc read as they read
// any, and the same bytes for any number of threads.
//
// Memory: nJobs + 2 pieces of input and their output, and a compressor per
// thread (zstd's at level 19 takes some 100 MB).
#ifndef TOOLS_OVPACK_CHUNKCOMPRESSOR_H_
#define TOOLS_OVPACK_CHUNKCOMPRESSOR_H_

#include <stddef.h>

#include <functional>

class ChunkCompressor {
 public:
  enum Format { kBzip2, kZstd };

  ChunkCompressor() = delete;

  // The bytes of input in each stream or frame: 899,000 for bzip2 (one
  // 900 kB block), 16 MiB for zstd (archives within 3 % of one frame's).
  static size_t ChunkBytes(Format format);

  // Reads fdIn to its end and writes its pieces, compressed on nJobs
  // threads, to fdOut in order, telling onRead (if set) of each count of
  // bytes read. Returns 0; -1 when reading, compressing or writing failed
  // (a message printed through Fail) or an interruption is pending (nothing
  // printed). No thread outlives the call.
  static int Compress(int fdIn, int fdOut, Format format, int nJobs,
                      const std::function<void(size_t)>& onRead);
};

#endif  // TOOLS_OVPACK_CHUNKCOMPRESSOR_H_
