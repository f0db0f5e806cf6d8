#include "util/workers.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace cairn {

int workerCount(int most) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int cpus = CPU_COUNT(&set);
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
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

size_t WorkerPool::pending() {
  MutexLock lock(mu_);
  return jobs_.size() + running_;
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
  if (jobs_.empty() && running_ == 0) idle_.notify_all();
}

bool WorkerPool::runOneHere() {
  MutexLock lock(mu_);
  if (jobs_.empty()) return false;
  Job job = std::move(jobs_.back());
  jobs_.pop_back();
  runTaken(std::move(job));
  return true;
}

void WorkerPool::run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!stopping_ && jobs_.empty()) mu_.wait(work_);
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    runTaken(std::move(job));
  }
}

void ByteBudget::take(size_t n) {
  MutexLock lock(mu_);
  while (!fits(n)) mu_.wait(freed_);
  used_ += n;
}

bool ByteBudget::tryTake(size_t n) {
  MutexLock lock(mu_);
  if (!fits(n)) return false;
  used_ += n;
  return true;
}

void ByteBudget::give(size_t n) {
  {
    MutexLock lock(mu_);
    checkInvariant(n <= used_, "ByteBudget::give: more than is held");
    used_ -= n;
  }
  freed_.notify_all();
}

}  // namespace cairn
