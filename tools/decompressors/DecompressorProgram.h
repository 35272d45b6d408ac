// DecompressorProgram: the command line and the input and output of the
// kit's decompressor images, over any StreamDecoder.
//
// An image is run as "<image> -dc" (the options may also be given apart,
// "-d -c", or as "--decompress --stdout"): it decodes its standard input to
// its standard output, whole streams one after the other, and takes no file
// names. Exit statuses:
//   0  the input was one or more whole streams, all written out
//   1  bad command line, compressed data on a terminal, a failed read or
//      write, not enough memory
//   decoder.DamagedStatus()  damaged, truncated, empty or foreign input
// Every failure is one line on standard error: "<program>: <what>".
#ifndef TOOLS_DECOMPRESSORS_DECOMPRESSORPROGRAM_H_
#define TOOLS_DECOMPRESSORS_DECOMPRESSORPROGRAM_H_

#include "tools/decompressors/StreamDecoder.h"

class DecompressorProgram {
 public:
  DecompressorProgram() = delete;

  // Runs the program: checks the arguments after argv[0], then decodes
  // standard input into standard output with decoder. Returns the exit
  // status (above).
  static int Main(int argc, char** argv, StreamDecoder& decoder);

  // Decodes everything readable from inFd into outFd. Returns the exit
  // status (above); messages name szProgram.
  static int Decode(int inFd, int outFd, StreamDecoder& decoder, const char* szProgram);
};

#endif  // TOOLS_DECOMPRESSORS_DECOMPRESSORPROGRAM_H_
