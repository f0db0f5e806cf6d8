#include "util/workers.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "util/cpus.h"
#include "util/spin.h"

namespace cairn {

int workerCount(int most) {
  int cpus = cpusAllowed();
  if (cpus <= 1) return 0;
  return cpus - 1 < most ? cpus - 1 : most;
}

void checkInvariant(bool ok, const char* what) {
  if (ok) return;
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, "\n", 1);
  std::abort();
}

WorkerPool::WorkerPool(int wanted) {
  threads_.reserve(wanted > 0 ? static_cast<size_t>(wanted) : 0);
  for (int i = 0; i < wanted; ++i) {
    if (!addThread()) break;
  }
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    stopped_.store(true, std::memory_order_relaxed);
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool WorkerPool::addThread() {
  // std::thread reports a refused thread (EAGAIN: too many processes, or no
  // room for its stack) by throwing; the pool goes on without it.
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WorkerPool::submit(Job job) {
  checkInvariant(!threads_.empty(), "WorkerPool::submit: a pool without threads");
  {
    MutexLock lock(mu_);
    jobs_.pushBack(std::move(job));
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    // A spinning thread takes it, and wakes the next for any left over: the
    // owner wakes a sleeping thread only when none is awake to.
    if (spinning_ > 0 || sleeping_ == 0) return;
  }
  work_.notify_one();
}

void WorkerPool::waitIdle() {
  MutexLock lock(mu_);
  while (!jobs_.empty() || running_ != 0) mu_.wait(idle_);
}

void WorkerPool::runTaken(Job job) {
  ++running_;
  mu_.unlock();
  job();
  job = nullptr;  // what the job holds goes before it is counted done
  mu_.lock();
  --running_;
  unfinished_.fetch_sub(1, std::memory_order_release);
  if (jobs_.empty() && running_ == 0) idle_.notify_all();
}

bool WorkerPool::runOneHere() {
  MutexLock lock(mu_);
  if (jobs_.empty()) return false;
  Job job = jobs_.popBack();
  queued_.store(jobs_.size(), std::memory_order_relaxed);
  runTaken(std::move(job));
  return true;
}

void WorkerPool::spinForWork() const {
  // Owners hand work over in bursts (a directory's files, an archive's run
  // of small members) with short gaps between them. Waking a thread that
  // sleeps costs the owner a system call and the thread a trip through the
  // scheduler, more than a spin of this length costs the thread's CPU.
  constexpr auto kSpin = std::chrono::microseconds(200);
  (void)spinUntil(
      [this] {
        return queued_.load(std::memory_order_relaxed) > 0 ||
               stopped_.load(std::memory_order_relaxed);
      },
      kSpin, 64);
}

void WorkerPool::run() {
  MutexLock lock(mu_);
  for (;;) {
    if (!stopping_ && jobs_.empty()) {
      ++spinning_;
      mu_.unlock();
      spinForWork();
      mu_.lock();
      --spinning_;
    }
    while (!stopping_ && jobs_.empty()) {
      ++sleeping_;
      mu_.wait(work_);
      --sleeping_;
    }
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    Job job = jobs_.popFront();
    queued_.store(jobs_.size(), std::memory_order_relaxed);
    bool wakeNext = !jobs_.empty() && spinning_ == 0 && sleeping_ > 0;
    if (wakeNext) work_.notify_one();
    runTaken(std::move(job));
  }
}

void ByteBudget::take(size_t n) {
  if (tryTake(n)) return;
  MutexLock lock(mu_);
  waiting_.fetch_add(1);
  while (!tryTake(n)) mu_.wait(freed_);
  waiting_.fetch_sub(1);
}

bool ByteBudget::tryTake(size_t n) {
  size_t used = used_.load();
  for (;;) {
    bool fits = used == 0 || (used <= limit_ && n <= limit_ - used);
    if (!fits) return false;
    if (used_.compare_exchange_weak(used, used + n)) return true;
  }
}

void ByteBudget::give(size_t n) {
  size_t before = used_.fetch_sub(n);
  checkInvariant(n <= before, "ByteBudget::give: more than is held");
  // A taker counted itself before it last found the bytes would not fit,
  // and sleeps only with mu_ released: taking mu_ here waits until it does.
  if (waiting_.load() == 0) return;
  { MutexLock lock(mu_); }
  freed_.notify_all();
}

void BudgetedBuffer::release(ByteBudget& budget) {
  if (capacity == 0) return;
  data.reset();
  budget.give(capacity);
  capacity = 0;
}

void BudgetedBuffer::replace(ByteBudget& budget, size_t n) {
  release(budget);
  data.reset(new (std::nothrow) uint8_t[n]);
  if (data) {
    capacity = n;
  } else {
    budget.give(n);
  }
}

}  // namespace cairn
