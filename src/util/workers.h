// Threads beside the main one, for work whose results the main thread
// takes in order: a fixed pool that runs jobs, and a budget of bytes that
// bounds what jobs may hold at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cairn {

// Worker threads to run beside the main one: one per CPU the process may
// run on (its affinity mask) but the main thread's, at most `most`; 0 on one
// CPU, where the tool works alone.
int workerCount(int most);

// Runs submitted jobs on `threads` threads, in submission order per thread
// but in no order between threads. The destructor waits for every job.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);
  // One more thread. Like submit(), called only by the pool's owner.
  void addThread();
  int threads() const { return static_cast<int>(threads_.size()); }
  // Returns once every job submitted so far has finished.
  void waitIdle();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A bound on the bytes that jobs hold. take() waits until the bytes fit;
// one request larger than the whole bound is let through when nothing else
// is held, so no request waits for ever.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  void take(size_t n);
  // take() without waiting: false, and nothing taken, when `n` does not fit.
  bool tryTake(size_t n);
  void give(size_t n);

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  size_t limit_;
  size_t used_ = 0;
};

}  // namespace cairn
