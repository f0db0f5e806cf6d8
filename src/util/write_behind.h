// Output written by a thread of its own: the caller fills one buffer while
// the last is written, so the writing of an archive overlaps the walk that
// makes it.
//
// Only for outputs that never make a write wait on someone else, such as a
// regular file. Where a reader paces the output (a pipe, a FIFO) the caller
// must stop where its write stops, and a stream that wrote behind would let
// it run a few buffers ahead.
//
// Threads: the owner (one thread) calls write and flush; the pool's one
// thread writes full buffers to `inner` in the order handed over, and no
// one else touches `inner` until flush returns. Buffers move between
// them under mu_.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"
#include "util/stream.h"
#include "util/workers.h"

namespace cairn {

class WriteBehindStream final : public OutputStream {
 public:
  static constexpr size_t kBufferBytes = 1024 * 1024;
  // One being filled, one being written, one ready to fill next.
  static constexpr int kBuffers = 3;

  // Null when its thread or its buffers cannot be had: the caller then
  // writes on its own thread.
  static std::unique_ptr<WriteBehindStream> start(OutputStream& inner);
  // Waits for every buffer handed over; what is still being filled is lost.
  ~WriteBehindStream() override;

  // Copies `data` into the buffer being filled, handing it over when full.
  // Returns the first failure of any write handed over before, once it is
  // known; after it nothing more is written.
  Error write(Bytes data) override;
  // The rest of the buffer being filled; commit() hands it over once full.
  MutableBytes room() override;
  Error commit(size_t n) override;
  // Takes `data` into the buffer being filled as a piece of its own, not
  // copied: the thread writes the buffer's bytes and the pieces lent, in
  // order, in one request, and sets `returned` once the last of `data` is
  // written. Lent bytes count towards the buffer's size, so each request
  // is still a whole buffer at a multiple of its size. Pieces too small to
  // repay a piece of their own are copied.
  Error lend(Bytes data, std::atomic<bool>& returned) override;
  // Hands over what is buffered, waits until every buffer handed over is
  // written, and returns the first failure among them.
  Error flush();

 private:
  struct Buffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t used = 0;  // of `bytes`
    // Where bytes were lent: the buffer's own bytes up to `shown` and the
    // lent ones, in order, and the flags to set once they are written.
    std::vector<struct iovec> pieces;
    size_t shown = 0;
    size_t lentBytes = 0;
    std::vector<std::atomic<bool>*> lent;

    size_t size() const { return used + lentBytes; }
    // The own bytes since the last piece lent, as a piece.
    void closeOwn();
    void clear();
  };

  explicit WriteBehindStream(OutputStream& inner) : inner_(inner), pool_(1) {}
  // Hands `filling_` to the thread and takes a free buffer, waiting for one.
  Error handOver();
  // Waits until every buffer handed over is written; the first failure.
  Error drain();

  OutputStream& inner_;

  // The owner's alone.
  Buffer filling_;
  bool failed_ = false;  // a failure seen: nothing more is handed over

  Mutex mu_;
  std::condition_variable freed_;
  std::vector<Buffer> free_ CAIRN_GUARDED_BY(mu_);
  Error error_ CAIRN_GUARDED_BY(mu_);  // the first failed write

  // Last, so its thread is joined before the fields its jobs use go.
  WorkerPool pool_;
};

}  // namespace cairn
