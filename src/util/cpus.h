// How many CPUs the process may run on.
#pragma once

namespace cairn {

// The CPUs in the process's affinity mask as it is now (taskset, cgroups'
// cpusets), not those the machine has: at least 1, and 1 when the mask
// cannot be read.
int cpusAllowed();

}  // namespace cairn
