// ParallelDecoder: decodes one input on several threads, writing the output
// in order.
//
// A reader thread cuts the input into pieces where a stream may begin
// (StreamDecoder::FindStart), each at most kPieceInput bytes; worker
// threads decode the pieces that are whole streams on their own
// (StreamDecoder::DecodeWhole, output at most kPieceOutput bytes); the
// calling thread writes their output in order, and decodes every other
// piece itself through a SerialDecoding, which carries a stream from one
// piece into the next. So any input decodes to the same bytes, with the
// same messages and statuses, as on one thread: the archives that the kit
// writes (streams or frames of at most 8 MiB of output each) on all the
// threads, and a single long stream on one.
//
// Memory: at most 2 pieces per worker thread are held, each with room for
// its input and its output, plus the worker's decoder: BytesPerThread()
// per thread, whatever the size of the input.
//
// One ParallelDecoder at a time in a process: its state is static, and
// outlives an early return (the threads may still run until the process
// ends).
#ifndef TOOLS_DECOMPRESSORS_PARALLELDECODER_H_
#define TOOLS_DECOMPRESSORS_PARALLELDECODER_H_

#include <stddef.h>

#include "tools/decompressors/StreamDecoder.h"

class ParallelDecoder {
 public:
  // The most bytes of input in a piece, and of output a worker makes of one.
  static const size_t kPieceInput = (17u << 20);
  static const size_t kPieceOutput = (16u << 20);
  // The most decoding threads an image starts.
  static constexpr int kMaxThreads = 16;

  ParallelDecoder() = delete;

  // The most memory that decoding on nThreads threads takes.
  static unsigned long long Bytes(int nThreads);

  // How many decoding threads to use: nAsked when it is 1 or more (the
  // images' ORVEX_DECOMPRESSOR_THREADS), else the CPUs that the process may
  // run on (sched_getaffinity); at most nMost (the format's
  // StreamDecoder::MostThreads) and kMaxThreads, and no more than let them
  // take a quarter of the memory available (/proc/meminfo's MemAvailable,
  // else sysinfo's free memory). 1 means one thread, no ParallelDecoder.
  static int Threads(int nAsked, int nMost);

  // Decodes everything readable from inFd into outFd on nThreads (2 or
  // more) decoding threads, with decoder (not owned) for the pieces decoded
  // in order and copies of it (NewDecoder) for the threads. Returns the exit
  // status of DecompressorProgram, messages beginning "<szProgram>: ".
  // When the threads or their memory cannot be had it decodes on the
  // calling thread alone.
  static int Decode(int inFd, int outFd, StreamDecoder& decoder, int nThreads,
                    const char* szProgram);
};

#endif  // TOOLS_DECOMPRESSORS_PARALLELDECODER_H_
