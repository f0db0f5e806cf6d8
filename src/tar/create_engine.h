// Creation's worker threads: small regular files opened and read a little
// ahead of the walk, and the archive written behind it.
//
// Rules the threads live by:
// - The walk (the thread that calls tarDir) owns the writer, the levels and
//   their listings, and decides every member at its turn, in order. It
//   alone calls the ReadAheadEngine, so the engine's fields, its queues and
//   its SlotStore are the walk's as well: only the walk creates slots,
//   submits them, takes them back and adds workers.
// - A worker only fills slots: it opens the slot's file in its level's
//   directory, takes its status and reads it whole, or gives up; it never
//   writes the archive and never fails the run. Beyond its slots it reads
//   only the ReadAhead's budget, which guards itself, and its archive
//   identity, set before the first job.
// - A slot is filled by whoever claims it first: a worker, or the walk
//   itself when it would otherwise wait. The walk reads what a slot holds
//   only once the slot is done, and then still takes the entry's status
//   again at its turn: content read ahead is used only for an entry that
//   is still what was read.
// - Before a level's directory is closed, or the walk ends, every slot that
//   names it is done or taken back; the pool's destructor waits for every
//   job.
// - The archive may be written behind the walk by a thread of its own
//   (ArchiveSink): it writes whole buffers the walk filled, in order, and
//   nothing else, and never fails the run itself. The walk waits for it
//   before the run ends; a write it failed is the run's failure even when
//   the walk met another since, as those bytes came first.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "tar/create_make.h"
#include "tar/parallel.h"
#include "util/error.h"
#include "util/stream.h"
#include "util/workers.h"
#include "util/write_behind.h"

namespace cairn {

// One regular file read ahead of its turn. Slots are reused (SlotStore),
// with the buffer they read into.
class ReadAheadSlot {
 public:
  ReadAheadSlot() = default;
  ReadAheadSlot(const ReadAheadSlot&) = delete;
  ReadAheadSlot& operator=(const ReadAheadSlot&) = delete;

  // The entry's place in its level's listing.
  size_t offset() const { return offset_; }

  // Queued to reading: true for the one caller that gets to read it.
  bool claim() { return move(kQueued, kReading); }
  // Reading to done, once `whole`, `st` and the buffer are set.
  void finish();
  // Queued to taken back, by the walk at the entry's turn: true when no one
  // claimed it, and the turn reads the entry itself.
  bool takeBack() { return move(kQueued, kTakenBack); }
  bool done() const { return state_.load(std::memory_order_acquire) == kDone; }
  // Blocks until the slot is done; requires that it was claimed.
  void waitDone();
  // By the job the slot was handed to, once past it, read or not: it
  // touches the slot no more, and the walk may reuse it.
  void leave() { left_.store(true, std::memory_order_release); }

  // Written by the claimer before finish(); read by the walk once done().
  bool whole = false;  // a regular file, not the archive, read to its size
  struct stat st {};
  // Taken just before the content was read: a change time close to it
  // cannot tell a change during or after the read (readAheadUsable).
  struct timespec readAt {};
  // Kept from one use to the next, so reading ahead allocates only while
  // buffers grow.
  BudgetedBuffer buffer;
  // False while the archive's output holds the buffer's bytes lent
  // (OutputStream::lend); set by the thread that writes them.
  std::atomic<bool> returned{true};

 private:
  friend class SlotStore;
  // kWaitedOn: reading, and the walk sleeps until it is done; only then
  // does finish() make the system call that wakes it.
  enum State : int { kQueued, kReading, kWaitedOn, kDone, kTakenBack };
  bool move(int from, int to) {
    return state_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  }

  size_t offset_ = 0;
  std::atomic<int> state_{kQueued};
  std::atomic<bool> left_{false};
};

// The walk's slots, made once and reused once the walk and the job are
// past them and the output has written what was lent from them. A buffer allocated on one thread
// and freed on another makes the threads contend for the allocator's locks; reused, neither happens
// per file. The engine's alone, on the walk's thread.
class SlotStore {
 public:
  // A slot for the entry at `offset`, queued: the oldest one put back that
  // its job has left and whose bytes are returned, else a new one.
  ReadAheadSlot& take(size_t offset, ByteBudget& budget);
  // `slot` is past its turn. A buffer larger than most small files is given
  // back to `budget` rather than kept, once its bytes are returned.
  void putBack(ReadAheadSlot& slot, ByteBudget& budget);

 private:
  std::vector<std::unique_ptr<ReadAheadSlot>> all_;
  std::deque<ReadAheadSlot*> back_;
};

// The workers and the bytes their slots hold, made when they start. The pool
// is last, so it goes first: its jobs end before the slots and the budget
// they use.
struct ReadAhead {
  explicit ReadAhead(int workers) : pool(workers) {}
  ByteBudget budget{kHeldBytes};
  SlotStore slots;
  // The archive being written and the file it replaces, which no slot holds.
  LeftOut leftOut;
  WorkerPool pool;
};

// The archive's bytes on their way out: gathered in a buffer and written on
// the walk's thread, or, from writeBehind() on, written behind the walk by
// a thread of their own. Only for outputs nothing paces (a regular file):
// where a reader paces the output, writing behind would let the walk run
// ahead of where the reader stopped it.
class ArchiveSink final : public OutputStream {
 public:
  ArchiveSink(OutputStream& file, bool mayWriteBehind)
      : file_(file), buffered_(file), mayWriteBehind_(mayWriteBehind) {}

  Error write(Bytes data) override;
  // Empty while the switch to writing behind waits for the next write.
  MutableBytes room() override;
  Error commit(size_t n) override;
  // Lent to the thread that writes behind; copied where there is none.
  Error lend(Bytes data, std::atomic<bool>& returned) override;
  // Later bytes are written behind, where the output allows it and the
  // thread and buffers can be had; else on as before.
  void writeBehind() { wantBehind_ = mayWriteBehind_; }
  // Writes out everything written so far, and returns the first failure of
  // any write.
  Error flush();

 private:
  // Starts writing behind if writeBehind() asked for it.
  Error switchBehind();

  OutputStream& file_;
  BufferedOutputStream buffered_;
  std::unique_ptr<WriteBehindStream> behind_;
  const bool mayWriteBehind_;
  bool wantBehind_ = false;
};

// The owner of creation's workers: when they start and how many, what is
// handed to them and taken back at each turn, and when the archive is
// written behind. Every call is the walk's.
class ReadAheadEngine {
 public:
  // Nothing starts before a directory is worth reading ahead in, and never
  // on one CPU. What the walk leaves out is never read ahead; `sink` is
  // switched to writing behind once the workers start, if they are all
  // there are to be.
  ReadAheadEngine(ArchiveSink& sink, const LeftOut& leftOut);
  ReadAheadEngine(const ReadAheadEngine&) = delete;
  ReadAheadEngine& operator=(const ReadAheadEngine&) = delete;

  // Before the turn of the next entry of `level`, the walk's innermost, at
  // `depth` (0 for the source): hands the level's next regular files to the
  // workers, starting them when the files met so far are worth it.
  void schedule(size_t depth, const Level& level);

  // At the turn of the entry at `offset` of `level`, the innermost: the
  // slot it was read into, done and read whole, to give back with putBack()
  // once the turn is over; nullptr when it is read at its turn.
  ReadAheadSlot* take(size_t depth, const Level& level, size_t offset);
  void putBack(ReadAheadSlot& slot);

  // Takes back every slot no worker has claimed, waits for the others and
  // puts every slot back, so no job holds a level's directory or a
  // descriptor of its own; files later in the listings are read ahead
  // again once the walk comes to them.
  void drain();

  // For the walk's TurnHooks: the files met at their turn decide when the
  // workers start, and a turn out of descriptors gets the workers' back
  // through drain().
  void fileAtTurn(int64_t size);
  bool freeDescriptors();

 private:
  using Clock = std::chrono::steady_clock;

  // The files of one level read ahead, in listing order (those before
  // `first` are past their turn), and where in the listing the next
  // candidate starts. The slots are the ReadAhead's, shared with the
  // workers' jobs, which may still hold one the walk took back.
  struct Queue {
    std::vector<ReadAheadSlot*> slots;
    size_t first = 0;
    size_t next = 0;
  };

  // Starts the workers; false when the system gives none.
  bool start();
  // Counts a read-ahead file's turn, and adds a worker at the end of a
  // window in which the walk waited for the workers most of the time.
  void grow();
  // Waits for `slot`, which a worker claimed, reading later files of the
  // queue itself meanwhile while every worker is busy.
  void await(const Level& level, const Queue& queue, ReadAheadSlot& slot);

  ArchiveSink& sink_;
  const LeftOut leftOut_;
  // Workers to start with (0: none, ever), and to grow to.
  int workers_;
  const int most_;
  // Files archived at their turn, and how many of them were small enough
  // to read ahead: the workers start only once small files are most.
  size_t filesAtTurn_ = 0;
  size_t smallFilesAtTurn_ = 0;
  // Read-ahead files met at their turn since the window started, and how
  // long of it the walk waited for workers.
  size_t windowFiles_ = 0;
  Clock::time_point windowStart_;
  Clock::duration waited_{};
  // One queue per level of the walk, by depth.
  std::vector<Queue> queues_;
  // Shared with the workers, once they start; last, so its jobs end first.
  std::unique_ptr<ReadAhead> started_;
};

// Fills `slot`, claimed by the caller, with the file `name` of the
// directory open at `dirFd`, opened as its turn would open it, and marks it
// done. Runs on a worker, or on the walk.
void readFileAhead(ReadAhead& ra, int dirFd, const char* name, ReadAheadSlot& slot);

}  // namespace cairn
