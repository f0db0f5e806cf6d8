// A mutex whose use clang's -Wthread-safety checks at compile time: fields
// marked CAIRN_GUARDED_BY(mu) may be touched only with mu held, functions
// marked CAIRN_REQUIRES(mu) only be called with it held. Other compilers
// see plain std::mutex.
#pragma once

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

  // No spin of its own: measured against one that spun (on two CPUs and
  // on all), it was as fast with the CPUs to itself, and faster when other
  // processes share them, where a spinning thread keeps a preempted holder
  // from the CPU it needs.
  void lock() CAIRN_ACQUIRE() { mu_.lock(); }
  void unlock() CAIRN_RELEASE() { mu_.unlock(); }

  // Releases the mutex while waiting for `cv`, as std::condition_variable
  // does, and holds it again on return. Wakes spuriously: callers loop on
  // their condition.
  void wait(std::condition_variable& cv) CAIRN_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

 private:
  std::mutex mu_;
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
