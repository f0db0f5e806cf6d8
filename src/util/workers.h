// Threads beside the main one, for work whose results the main thread
// takes in order: a fixed pool that runs jobs, and a budget of bytes that
// bounds what jobs may hold at once.
//
// Locking: each class below has one mutex, `mu_`, that guards the fields
// marked with it; the only other shared fields are atomics, each said what
// it mirrors or counts. Jobs run with no lock held. A pool's owner (one
// thread) submits, adds threads and waits; the pool's threads only run
// jobs. A job never ends the process: it hands its result back to the
// owner through what it captured.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace cairn {

// Worker threads to run beside the main one: one per CPU the process may
// run on (its affinity mask) but the main thread's, at most `most`; 0 on one
// CPU, where the tool works alone.
int workerCount(int most);

// Ends the process with `what` on standard error when `ok` is false: a
// broken invariant of the code itself, never a failure of the run.
void checkInvariant(bool ok, const char* what);

// A first-in first-out queue that keeps its storage, so taking a job frees
// nothing: a std::deque frees a block on the thread that empties it and
// allocates one on the thread that fills it, and threads that do that to
// each other contend for the allocator's locks. Not thread-safe itself.
template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  void pushBack(T item) {
    if (count_ == items_.size()) grow();
    items_[(head_ + count_) % items_.size()] = std::move(item);
    ++count_;
  }
  T popFront() {
    T item = std::move(items_[head_]);
    head_ = (head_ + 1) % items_.size();
    --count_;
    return item;
  }
  T popBack() {
    --count_;
    return std::move(items_[(head_ + count_) % items_.size()]);
  }

 private:
  void grow() {
    std::vector<T> larger(items_.empty() ? 16 : 2 * items_.size());
    for (size_t i = 0; i < count_; ++i) larger[i] = std::move(items_[(head_ + i) % items_.size()]);
    items_ = std::move(larger);
    head_ = 0;
  }

  std::vector<T> items_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Runs submitted jobs on its threads, in submission order per thread but in
// no order between threads. The destructor runs what is queued and waits
// for every job.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // Starts up to `wanted` threads: fewer, perhaps none, when the system
  // refuses one (a process or address-space limit). threads() says how many.
  explicit WorkerPool(int wanted);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Requires threads() > 0: a job given to a pool without threads would
  // never run.
  void submit(Job job) CAIRN_EXCLUDES(mu_);
  // One more thread; false when the system refuses it.
  bool addThread();
  int threads() const { return static_cast<int>(threads_.size()); }
  // Jobs submitted that have not finished.
  size_t pending() const { return unfinished_.load(std::memory_order_acquire); }
  // Runs the newest job not yet started on the calling thread, so an owner
  // that would wait for the pool works instead; false when none is queued.
  // The newest, since the pool's threads take the oldest: the owner leaves
  // them the jobs they are about to take. Jobs then run out of submission
  // order, and two at once even on a pool of one thread (for extraction,
  // two files of one directory).
  bool runOneHere() CAIRN_EXCLUDES(mu_);
  // Returns once every job submitted so far has finished.
  void waitIdle() CAIRN_EXCLUDES(mu_);

 private:
  void run() CAIRN_EXCLUDES(mu_);
  // Returns once a job is queued or the pool stops, or after a short while.
  void spinForWork() const;
  // Runs `job`, taken from the queue with mu_ held, without holding it.
  void runTaken(Job job) CAIRN_REQUIRES(mu_);

  // The owner's alone.
  std::vector<std::thread> threads_;

  Mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  RingQueue<Job> jobs_ CAIRN_GUARDED_BY(mu_);
  size_t running_ CAIRN_GUARDED_BY(mu_) = 0;
  bool stopping_ CAIRN_GUARDED_BY(mu_) = false;
  // Threads spinning for a job, and asleep waiting for one.
  int spinning_ CAIRN_GUARDED_BY(mu_) = 0;
  int sleeping_ CAIRN_GUARDED_BY(mu_) = 0;
  // What a thread spinning without mu_ looks at: jobs_.size() and
  // stopping_, as last set under mu_.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> stopped_{false};
  // Jobs submitted that have not finished, for pending() to read unlocked.
  std::atomic<size_t> unfinished_{0};
};

// A bound on the bytes that jobs hold. take() waits until the bytes fit;
// one request larger than the whole bound is let through when nothing else
// is held, so no request waits for ever. Giving back more than is held is a
// broken invariant. Taking what fits and giving back take no lock: threads
// that read files do both for every file.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  void take(size_t n) CAIRN_EXCLUDES(mu_);
  // take() without waiting: false, and nothing taken, when `n` does not fit.
  bool tryTake(size_t n);
  void give(size_t n) CAIRN_EXCLUDES(mu_);

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  // Those in take() that found the bytes would not fit sleep on freed_,
  // counted in waiting_ so give() wakes them only when there are any.
  std::atomic<int> waiting_{0};
  Mutex mu_;
  std::condition_variable freed_;
};

// A buffer whose capacity is held from a ByteBudget for as long as it
// lives, so buffers kept for reuse count against the bound as well as those
// in use.
struct BudgetedBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;

  // Frees the bytes and gives their capacity back.
  void release(ByteBudget& budget);
  // Frees the bytes and allocates `n`, already taken from `budget`; without
  // the memory, none, and the `n` bytes go back.
  void replace(ByteBudget& budget, size_t n);
};

}  // namespace cairn
