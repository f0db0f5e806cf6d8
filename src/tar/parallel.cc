#include "tar/parallel.h"

#include <sys/resource.h>

#include <climits>

namespace cairn {

int workersForDescriptors(int wanted, int reserve, int each) {
  struct rlimit rl;
  if (wanted <= 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return wanted > 0 ? wanted : 0;
  }
  auto limit = static_cast<long long>(rl.rlim_cur);
  long long room = (limit - reserve) / each;
  if (room <= 0) return 0;
  return room < wanted ? static_cast<int>(room) : wanted;
}

int descriptorsLeft(int used) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return INT_MAX;
  }
  return static_cast<int>(rl.rlim_cur) - used;
}

}  // namespace cairn
