// DecompressorProgram: the command line and the input and output of the
// kit's decompressor images, over any StreamDecoder.
//
// An image is run as "<image> -dc" (the options may also be given apart,
// "-d -c", or as "--decompress --stdout"): it decodes its standard input to
// its standard output, whole streams one after the other, and takes no file
// names. It decodes on the threads that ParallelDecoder::Threads gives
// (every CPU of its affinity, at most 16 for bzip2 and 4 for zstd, within a
// quarter of the memory available); ORVEX_DECOMPRESSOR_THREADS=N in its environment asks for N
// (1: on the one thread, in order, as the data arrives). The output is the
// same for any number. Exit statuses:
//   0  the input was one or more whole streams, all written out
//   1  bad command line, compressed data on a terminal, a failed read or
//      write, not enough memory
//   decoder.DamagedStatus()  damaged, truncated, empty or foreign input
// Every failure is one line on standard error: "<format>: <what>" ("bzip2:
// the bzip2 data is damaged"), whatever name the image was started by.
#ifndef TOOLS_DECOMPRESSORS_DECOMPRESSORPROGRAM_H_
#define TOOLS_DECOMPRESSORS_DECOMPRESSORPROGRAM_H_

#include "tools/decompressors/StreamDecoder.h"

class DecompressorProgram {
 public:
  // The environment variable that sets the number of decoding threads.
  static constexpr const char* kThreadsVariable = "ORVEX_DECOMPRESSOR_THREADS";

  DecompressorProgram() = delete;

  // Runs the program: checks the arguments after argv[0], then decodes
  // standard input into standard output with decoder. Returns the exit
  // status (above).
  static int Main(int argc, char** argv, StreamDecoder& decoder);

  // Decodes everything readable from inFd into outFd on nThreads threads
  // (1 or less: on the calling thread). Returns the exit status (above);
  // messages name the decoder's format.
  static int Decode(int inFd, int outFd, StreamDecoder& decoder, int nThreads);
};

#endif  // TOOLS_DECOMPRESSORS_DECOMPRESSORPROGRAM_H_
