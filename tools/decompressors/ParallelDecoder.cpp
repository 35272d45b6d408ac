#include "tools/decompressors/ParallelDecoder.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>

#include "sys/Descriptor.h"
#include "tools/decompressors/SerialDecoding.h"

namespace {

// What a piece holds, as it goes from the reader to a worker to the writer.
enum PieceState {
  kPieceFilling,  // the reader's
  kPieceReady,    // read whole, for a worker to take
  kPieceBusy,     // a worker decodes it
  kPieceDecoded,  // its output is whole streams' and ready
  kPieceSerial,   // the writer decodes its input itself
};

struct Piece {
  char* pIn;
  size_t nIn;
  char* pOut;
  size_t nOut;
  int nStreams;
  int nState;
};

// The decoding's state, shared by the threads under m_mutex. Static and
// never freed: threads left running after an early return still find it.
struct Shared {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t pieceFree = PTHREAD_COND_INITIALIZER;   // the writer retired a piece
  pthread_cond_t pieceReady = PTHREAD_COND_INITIALIZER;  // the reader published one, or ended
  pthread_cond_t pieceDone =
      PTHREAD_COND_INITIALIZER;  // a worker finished one, or the reader ended
  Piece* pPieces = nullptr;
  size_t nSlots = 0;
  // Pieces by their number from the start: published by the reader, taken
  // by the workers, retired by the writer. Piece k lies in slot k % nSlots.
  uint64_t nPublished = 0;
  uint64_t nTaken = 0;
  uint64_t nRetired = 0;
  bool bEnded = false;    // the reader has published its last piece
  int nReadErrno = 0;     // why reading failed, 0 when it did not
  bool bStopped = false;  // the writer gave up, or wants no more output
  int inFd = -1;
  const StreamDecoder* pFormat = nullptr;
};

Shared g_shared;

Piece& Slot(uint64_t k) { return g_shared.pPieces[k % g_shared.nSlots]; }

// Waits until piece k may be filled (its slot retired), then marks it the
// reader's. Returns false when the writer stopped. Called under the mutex.
bool WaitForSlot(uint64_t k) {
  Shared& s = g_shared;
  while (k - s.nRetired >= s.nSlots && !s.bStopped) pthread_cond_wait(&s.pieceFree, &s.mutex);
  if (s.bStopped) return false;
  Piece& p = Slot(k);
  p.nIn = 0;
  p.nOut = 0;
  p.nStreams = 0;
  p.nState = kPieceFilling;
  return true;
}

void Publish(Piece& p) {
  Shared& s = g_shared;
  p.nState = kPieceReady;
  ++s.nPublished;
  pthread_cond_broadcast(&s.pieceReady);
}

void* ReaderMain(void*) {
  Shared& s = g_shared;
  const size_t nStart = s.pFormat->StartBytes();
  pthread_mutex_lock(&s.mutex);
  uint64_t k = s.nPublished;
  bool bGoOn = WaitForSlot(k);
  pthread_mutex_unlock(&s.mutex);
  // The next place in the current piece where a stream's beginning has not
  // been looked for; the piece's own beginning is not a place to cut.
  size_t nLook = 1;
  int nErrno = 0;
  while (bGoOn) {
    Piece* pCur = &Slot(k);
    if (pCur->nIn == ParallelDecoder::kPieceInput) {
      // No beginning within the most a piece holds: the next piece goes on
      // with the same stream, and the writer decodes both in order.
      pthread_mutex_lock(&s.mutex);
      Publish(*pCur);
      bGoOn = WaitForSlot(++k);
      pthread_mutex_unlock(&s.mutex);
      nLook = 1;
      continue;
    }
    const ssize_t n = read(s.inFd, pCur->pIn + pCur->nIn,
                           std::min<size_t>(ParallelDecoder::kPieceInput - pCur->nIn, 1u << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) nErrno = errno;
    if (n <= 0) break;
    pCur->nIn += static_cast<size_t>(n);
    for (;;) {
      const size_t nAt = nLook + s.pFormat->FindStart(pCur->pIn + nLook, pCur->nIn - nLook);
      if (nAt == pCur->nIn) {
        nLook = std::max(nLook, pCur->nIn >= nStart ? pCur->nIn - nStart + 1 : 0);
        break;
      }
      // A stream may begin at nAt: the bytes from there on are the next
      // piece's.
      pthread_mutex_lock(&s.mutex);
      const size_t nAll = pCur->nIn;
      pCur->nIn = nAt;
      Publish(*pCur);
      bGoOn = WaitForSlot(++k);
      pthread_mutex_unlock(&s.mutex);
      if (!bGoOn) break;
      Piece* pNext = &Slot(k);
      memcpy(pNext->pIn, pCur->pIn + nAt, nAll - nAt);
      pNext->nIn = nAll - nAt;
      pCur = pNext;
      nLook = 1;
    }
  }
  pthread_mutex_lock(&s.mutex);
  if (bGoOn && Slot(k).nIn > 0) Publish(Slot(k));
  s.nReadErrno = nErrno;
  s.bEnded = true;
  pthread_cond_broadcast(&s.pieceReady);
  pthread_cond_broadcast(&s.pieceDone);
  pthread_mutex_unlock(&s.mutex);
  return nullptr;
}

void* WorkerMain(void* pArg) {
  Shared& s = g_shared;
  StreamDecoder* pDecoder = static_cast<StreamDecoder*>(pArg);
  const size_t nStart = s.pFormat->StartBytes();
  pthread_mutex_lock(&s.mutex);
  for (;;) {
    while (s.nTaken == s.nPublished && !s.bEnded && !s.bStopped) {
      pthread_cond_wait(&s.pieceReady, &s.mutex);
    }
    if (s.nTaken == s.nPublished || s.bStopped) break;
    Piece& p = Slot(s.nTaken++);
    p.nState = kPieceBusy;
    pthread_mutex_unlock(&s.mutex);
    // Only a piece that begins like a stream may be whole streams.
    int nState = kPieceSerial;
    if (p.nIn >= nStart && s.pFormat->FindStart(p.pIn, nStart) == 0 &&
        pDecoder->DecodeWhole(p.pIn, p.nIn, p.pOut, ParallelDecoder::kPieceOutput, p.nOut,
                              p.nStreams) == 0) {
      nState = kPieceDecoded;
    }
    pthread_mutex_lock(&s.mutex);
    p.nState = nState;
    pthread_cond_broadcast(&s.pieceDone);
  }
  pthread_mutex_unlock(&s.mutex);
  return nullptr;
}

// Starts a thread with every signal blocked (they are the calling
// thread's to take). Returns 0, or -1.
int StartThread(pthread_t& thread, void* (*pMain)(void*), void* pArg) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The decoders keep their state on the heap; a small stack keeps the
  // threads' address space small on 32-bit machines.
  pthread_attr_setstacksize(&attr, 256u << 10);
  const int rc = pthread_create(&thread, &attr, pMain, pArg);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return rc == 0 ? 0 : -1;
}

// The bytes of memory available, or 0 when unknown.
unsigned long long AvailableMemory() {
  int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n > 0) {
      buf[n] = '\0';
      const char* p = strstr(buf, "\nMemAvailable:");
      if (p != nullptr) return strtoull(p + 14, nullptr, 10) * 1024ull;
    }
  }
  struct sysinfo si;
  if (sysinfo(&si) != 0) return 0;
  return (static_cast<unsigned long long>(si.freeram) + si.bufferram) * si.mem_unit;
}

}  // namespace

unsigned long long ParallelDecoder::Bytes(int nThreads) {
  // A decoder's own state: bzip2's for 900 kB blocks is under 4 MiB, zstd's
  // when decoding whole frames far less.
  const unsigned long long nPiece = kPieceInput + kPieceOutput;
  return (nPiece + (4u << 20)) * static_cast<unsigned>(nThreads) + 2 * nPiece;
}

int ParallelDecoder::Threads(int nAsked, int nMost) {
  int n = nAsked;
  if (n < 1) {
    cpu_set_t set;
    CPU_ZERO(&set);
    n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  n = std::min(std::max(n, 1), std::min(nMost, kMaxThreads));
  const unsigned long long nAvailable = AvailableMemory();
  if (nAvailable > 0) {
    while (n > 1 && Bytes(n) > nAvailable / 4) --n;
  }
  return n < 2 ? 1 : n;
}

namespace {

// Gives each of nSlots pieces its room, allocated once: a page is taken
// only when a piece first reaches it. Returns false when out of memory.
bool AllocatePieces(size_t nSlots) {
  Shared& s = g_shared;
  s.nSlots = nSlots;
  s.pPieces = static_cast<Piece*>(calloc(nSlots, sizeof(Piece)));
  if (s.pPieces == nullptr) return false;
  bool bOk = true;
  for (size_t i = 0; i < nSlots; ++i) {
    s.pPieces[i].pIn = static_cast<char*>(malloc(ParallelDecoder::kPieceInput));
    s.pPieces[i].pOut = static_cast<char*>(malloc(ParallelDecoder::kPieceOutput));
    bOk = bOk && s.pPieces[i].pIn != nullptr && s.pPieces[i].pOut != nullptr;
  }
  if (bOk) return true;
  for (size_t i = 0; i < nSlots; ++i) {
    free(s.pPieces[i].pIn);
    free(s.pPieces[i].pOut);
  }
  free(s.pPieces);
  s.pPieces = nullptr;
  return false;
}

// Tells every thread to stop at its next step. Called under the mutex.
void StopAll() {
  Shared& s = g_shared;
  s.bStopped = true;
  pthread_cond_broadcast(&s.pieceReady);
  pthread_cond_broadcast(&s.pieceFree);
}

// The writer: the pieces in order until the reader's last, each piece's
// output written or its input decoded by serial. Returns -1 at the end of
// the pieces, else the exit status to end with (its message printed); sets
// bIgnoring once past bytes that the format ignores. Returns under the
// mutex.
int WriteInOrder(SerialDecoding& serial, int outFd, const char* szProgram, bool& bIgnoring) {
  Shared& s = g_shared;
  int nStatus = -1;
  pthread_mutex_lock(&s.mutex);
  for (;;) {
    while (!(s.nRetired == s.nPublished && s.bEnded) &&
           (s.nRetired == s.nPublished || Slot(s.nRetired).nState < kPieceDecoded)) {
      pthread_cond_wait(&s.pieceDone, &s.mutex);
    }
    if (s.nRetired == s.nPublished) return -1;
    Piece& p = Slot(s.nRetired);
    pthread_mutex_unlock(&s.mutex);
    if (bIgnoring) {
      // Read to the end and forgotten.
    } else if (p.nState == kPieceDecoded && !serial.InStream()) {
      if (Descriptor::WriteAll(outFd, p.pOut, p.nOut) != 0) {
        nStatus = SerialDecoding::Fail(1, szProgram, "cannot write the decompressed data (%s)",
                                       strerror(errno));
      }
      serial.AddStreams(p.nStreams);
    } else {
      const int rc = serial.Take(p.pIn, p.nIn);
      if (rc == 0) bIgnoring = true;
      if (rc > 0) nStatus = rc;
    }
    pthread_mutex_lock(&s.mutex);
    if (nStatus >= 0) return nStatus;
    ++s.nRetired;
    pthread_cond_broadcast(&s.pieceFree);
  }
}

}  // namespace

int ParallelDecoder::Decode(int inFd, int outFd, StreamDecoder& decoder, int nThreads,
                            const char* szProgram) {
  SerialDecoding serial(decoder, outFd, szProgram);
  Shared& s = g_shared;
  if (!AllocatePieces(static_cast<size_t>(nThreads) + 2)) return serial.Run(inFd);
  s.inFd = inFd;
  s.pFormat = &decoder;

  pthread_t threads[kMaxThreads];
  StreamDecoder* apDecoders[kMaxThreads];
  int nWorkers = 0;
  for (int i = 0; i < nThreads && i < kMaxThreads; ++i) {
    StreamDecoder* pCopy = decoder.NewDecoder();
    if (pCopy == nullptr) break;
    if (StartThread(threads[nWorkers], WorkerMain, pCopy) != 0) {
      delete pCopy;
      break;
    }
    apDecoders[nWorkers++] = pCopy;
  }
  pthread_t reader;
  if (nWorkers == 0 || StartThread(reader, ReaderMain, nullptr) != 0) {
    // Nothing read yet: the workers end once told, and one thread decodes.
    pthread_mutex_lock(&s.mutex);
    StopAll();
    pthread_mutex_unlock(&s.mutex);
    return serial.Run(inFd);
  }

  bool bIgnoring = false;
  const int nStatus = WriteInOrder(serial, outFd, szProgram, bIgnoring);
  const int nReadErrno = s.nReadErrno;
  if (nStatus >= 0) {
    // The threads stop at their next step; the process ends before long.
    StopAll();
    pthread_mutex_unlock(&s.mutex);
    return nStatus;
  }
  pthread_mutex_unlock(&s.mutex);
  pthread_join(reader, nullptr);
  for (int i = 0; i < nWorkers; ++i) {
    pthread_join(threads[i], nullptr);
    delete apDecoders[i];
  }
  if (nReadErrno != 0) {
    return SerialDecoding::Fail(1, szProgram, "cannot read the compressed data (%s)",
                                strerror(nReadErrno));
  }
  return bIgnoring ? 0 : serial.End();
}
