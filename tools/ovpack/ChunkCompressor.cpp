#include "tools/ovpack/ChunkCompressor.h"

#include <bzlib.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/Descriptor.h"
#include "tools/ovpack/Interruption.h"
#include "tools/ovpack/OvpackStatus.h"

namespace {

// How much of a zstd frame's input is given to the library at a time, so
// that a stop is noticed within a step.
const size_t kZstdStep = 1 << 20;

struct Chunk {
  std::vector<char> in;
  size_t nIn = 0;
  std::vector<char> out;
  size_t nOut = 0;
  bool bDone = false;  // compressed (or failed)
  bool bFailed = false;
};

class Work {
 public:
  Work(ChunkCompressor::Format format, size_t nSlots) : m_format(format), m_chunks(nSlots) {}

  // Compresses chunks until Stop or the end.
  void WorkerMain() {
    ZSTD_CCtx* pContext = m_format == ChunkCompressor::kZstd ? ZSTD_createCCtx() : nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_ready.wait(lock, [this] { return m_bStop || m_nTaken < m_nPublished || m_bEnded; });
      if (m_bStop || m_nTaken == m_nPublished) break;
      Chunk& c = Slot(m_nTaken++);
      lock.unlock();
      const bool bOk = m_format == ChunkCompressor::kZstd ? Zstd(pContext, c) : Bzip2(c);
      lock.lock();
      c.bFailed = !bOk;
      c.bDone = true;
      m_done.notify_all();
    }
    lock.unlock();
    ZSTD_freeCCtx(pContext);
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;  // a chunk published, the end, or a stop
  std::condition_variable m_done;   // a chunk compressed
  ChunkCompressor::Format m_format;
  std::vector<Chunk> m_chunks;
  // Chunks by number: read and published, taken by a worker, written out.
  size_t m_nPublished = 0;
  size_t m_nTaken = 0;
  size_t m_nWritten = 0;
  bool m_bEnded = false;
  bool m_bStop = false;

  Chunk& Slot(size_t k) { return m_chunks[k % m_chunks.size()]; }

 private:
  bool Bzip2(Chunk& c) {
    c.out.resize(c.nIn + c.nIn / 100 + 600);
    unsigned nOut = static_cast<unsigned>(c.out.size());
    const int rc = BZ2_bzBuffToBuffCompress(c.out.data(), &nOut, c.in.data(),
                                            static_cast<unsigned>(c.nIn), 9, 0, 30);
    c.nOut = nOut;
    return rc == BZ_OK;
  }

  bool Zstd(ZSTD_CCtx* pContext, Chunk& c) {
    if (pContext == nullptr) return false;
    ZSTD_CCtx_reset(pContext, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(pContext, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(pContext, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setPledgedSrcSize(pContext, c.nIn);
    c.out.resize(ZSTD_compressBound(c.nIn));
    ZSTD_outBuffer out = {c.out.data(), c.out.size(), 0};
    size_t nDone = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStop) return false;
      }
      const size_t nStep = std::min(kZstdStep, c.nIn - nDone);
      ZSTD_inBuffer in = {c.in.data() + nDone, nStep, 0};
      const bool bLast = nDone + nStep == c.nIn;
      const size_t rc =
          ZSTD_compressStream2(pContext, &out, &in, bLast ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(rc)) return false;
      nDone += in.pos;
      if (bLast && rc == 0) break;
    }
    c.nOut = out.pos;
    return true;
  }
};

// Reads up to n bytes into p, as many as the input gives before its end.
// Returns the count, or -1 (errno set; EINTR when interrupted).
ssize_t ReadFull(int fd, char* p, size_t n) {
  size_t nGot = 0;
  while (nGot < n) {
    const ssize_t r = read(fd, p + nGot, n - nGot);
    if (r < 0 && errno == EINTR && Interruption::Pending() == 0) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    nGot += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(nGot);
}

// Reads the next chunk into its slot and publishes it, or marks the end.
// Returns 0, or -1 (the message printed unless interrupted). Called and
// returns with lock held.
int ReadNext(Work& work, std::unique_lock<std::mutex>& lock, int fdIn, size_t nChunk,
             const std::function<void(size_t)>& onRead) {
  Chunk& c = work.Slot(work.m_nPublished);
  lock.unlock();
  c.in.resize(nChunk);
  const ssize_t n = ReadFull(fdIn, c.in.data(), nChunk);
  const int nErrno = errno;
  lock.lock();
  if (n < 0) {
    if (Interruption::Pending() == 0) {
      Fail(kOvpackFailed, "cannot read the archive's tar stream (%s)", strerror(nErrno));
    }
    return -1;
  }
  if (n > 0) {
    if (onRead) onRead(static_cast<size_t>(n));
    c.nIn = static_cast<size_t>(n);
    c.bDone = false;
    c.bFailed = false;
    ++work.m_nPublished;
    work.m_ready.notify_one();
  }
  if (static_cast<size_t>(n) < nChunk) {
    work.m_bEnded = true;
    work.m_ready.notify_all();
  }
  return 0;
}

// Waits for the oldest chunk not written and writes it out. Returns 0, or
// -1 (the message printed unless interrupted). Called and returns with
// lock held.
int WriteOldest(Work& work, std::unique_lock<std::mutex>& lock, int fdOut, const char* szName) {
  Chunk& c = work.Slot(work.m_nWritten);
  work.m_done.wait(lock, [&c] { return c.bDone; });
  if (c.bFailed) return Fail(-1, "cannot compress the archive with %s", szName);
  lock.unlock();
  const int nWrote = Descriptor::WriteAll(fdOut, c.out.data(), c.nOut);
  const int nErrno = errno;
  lock.lock();
  if (nWrote != 0) {
    if (Interruption::Pending() == 0) {
      Fail(kOvpackFailed, "cannot write the archive (%s)", strerror(nErrno));
    }
    return -1;
  }
  ++work.m_nWritten;
  return 0;
}

}  // namespace

size_t ChunkCompressor::ChunkBytes(Format format) {
  return format == kZstd ? (16u << 20) : 899000u;
}

int ChunkCompressor::Compress(int fdIn, int fdOut, Format format, int nJobs,
                              const std::function<void(size_t)>& onRead) {
  const size_t nChunk = ChunkBytes(format);
  nJobs = std::max(nJobs, 1);
  Work work(format, static_cast<size_t>(nJobs) + 2);

  // The workers block every signal: they are the reading thread's to take.
  std::vector<std::thread> workers;
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  for (int i = 0; i < nJobs; ++i) workers.emplace_back([&work] { work.WorkerMain(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  int rc = 0;
  std::unique_lock<std::mutex> lock(work.m_mutex);
  while (rc == 0 && !(work.m_bEnded && work.m_nWritten == work.m_nPublished)) {
    if (Interruption::Pending() != 0) {
      rc = -1;
    } else if (!work.m_bEnded && work.m_nPublished - work.m_nWritten < work.m_chunks.size()) {
      rc = ReadNext(work, lock, fdIn, nChunk, onRead);
    } else {
      // Every slot is full, or the input has ended.
      rc = WriteOldest(work, lock, fdOut, format == kZstd ? "zstd" : "bzip2");
    }
  }
  work.m_bStop = rc != 0;
  work.m_bEnded = true;
  work.m_ready.notify_all();
  lock.unlock();
  for (std::thread& t : workers) t.join();
  return rc;
}
