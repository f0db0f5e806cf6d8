// A mutex whose use clang's -Wthread-safety checks at compile time: fields
// marked CAIRN_GUARDED_BY(mu) may be touched only with mu held, functions
// marked CAIRN_REQUIRES(mu) only be called with it held. Other compilers
// see plain std::mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define CAIRN_TSA(x) __attribute__((x))
#else
#define CAIRN_TSA(x)
#endif

#define CAIRN_CAPABILITY(x) CAIRN_TSA(capability(x))
#define CAIRN_SCOPED_CAPABILITY CAIRN_TSA(scoped_lockable)
#define CAIRN_GUARDED_BY(x) CAIRN_TSA(guarded_by(x))
#define CAIRN_PT_GUARDED_BY(x) CAIRN_TSA(pt_guarded_by(x))
#define CAIRN_REQUIRES(...) CAIRN_TSA(requires_capability(__VA_ARGS__))
#define CAIRN_EXCLUDES(...) CAIRN_TSA(locks_excluded(__VA_ARGS__))
#define CAIRN_ACQUIRE(...) CAIRN_TSA(acquire_capability(__VA_ARGS__))
#define CAIRN_RELEASE(...) CAIRN_TSA(release_capability(__VA_ARGS__))

namespace cairn {

// Tells the CPU the thread is spinning, so a sibling hyperthread gets the
// core meanwhile.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

class CAIRN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() CAIRN_ACQUIRE() {
    if (!mu_.try_lock()) lockContended();
    held_.store(true, std::memory_order_relaxed);
  }
  void unlock() CAIRN_RELEASE() {
    held_.store(false, std::memory_order_relaxed);
    mu_.unlock();
  }

  // Releases the mutex while waiting for `cv`, as std::condition_variable
  // does, and holds it again on return. Wakes spuriously: callers loop on
  // their condition.
  void wait(std::condition_variable& cv) CAIRN_REQUIRES(this) {
    held_.store(false, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
    held_.store(true, std::memory_order_relaxed);
  }

 private:
  // Takes mu_, held by another thread a moment ago. Spins a little first
  // when the process may run on more than one CPU: what the mutexes here
  // guard is held for a few instructions, while a thread that sleeps on a
  // held mutex costs both threads a system call and the scheduler's round
  // trip. On one CPU the holder cannot run while this thread spins.
  void lockContended();

  std::mutex mu_;
  // Whether mu_ is held, as its holder last said: a spinning thread tries
  // mu_, a locked read-modify-write that takes the cache line from the
  // holder, only when this reads false. A hint; mu_ alone decides.
  std::atomic<bool> held_{false};
};

// Holds a Mutex for its own lifetime.
class CAIRN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) CAIRN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() CAIRN_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace cairn
