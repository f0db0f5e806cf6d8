#include "util/workers.h"

#include <sched.h>

namespace cairn {

int workerCount(int most) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int cpus = CPU_COUNT(&set);
  if (cpus <= 1) return 0;
  return cpus - 1 < most ? cpus - 1 : most;
}

WorkerPool::WorkerPool(int threads) {
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::addThread() {
  threads_.emplace_back([this] { run(); });
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

void WorkerPool::waitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

void ByteBudget::take(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [&] { return used_ == 0 || (used_ <= limit_ && n <= limit_ - used_); });
  used_ += n;
}

bool ByteBudget::tryTake(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (used_ != 0 && (used_ > limit_ || n > limit_ - used_)) return false;
  used_ += n;
  return true;
}

void ByteBudget::give(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= n;
  }
  freed_.notify_all();
}

}  // namespace cairn
