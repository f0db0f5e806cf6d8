/*
 * Counts the CPUs in the calling thread's affinity mask, never below 1.
 */
#include "util/cpus.h"

#include <sched.h>

namespace cairn {

int cpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int cpus = CPU_COUNT(&set);
  return cpus > 1 ? cpus : 1;
}

}  // namespace cairn
