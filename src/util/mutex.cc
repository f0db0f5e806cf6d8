#include "util/mutex.h"

#include "util/cpus.h"

namespace cairn {

void Mutex::lockContended() {
  // Read once, off the path that finds mu_ free: the mask seldom changes
  // while a process runs, and a stale count costs only a spin.
  constexpr int kSpins = 200;
  static const int spins = cpusAllowed() > 1 ? kSpins : 0;
  for (int i = 0; i < spins; ++i) {
    cpuRelax();
    if (!held_.load(std::memory_order_relaxed) && mu_.try_lock()) return;
  }
  mu_.lock();
}

}  // namespace cairn
