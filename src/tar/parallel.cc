/*
 * Caps a wanted thread count by what the soft descriptor limit leaves after a reserve.
 */
#include "tar/parallel.h"

#include <sys/resource.h>

namespace cairn {

int workersForDescriptors(int wanted, int reserve, int each) {
  struct rlimit rl;
  if (wanted <= 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return wanted > 0 ? wanted : 0;
  }
  auto limit = static_cast<long long>(rl.rlim_cur);
  // Limit 1024, reserve 64, each 10: room for 96. Signed, so a reserve above the limit cannot
  // wrap.
  long long room = (limit - reserve) / each;
  if (room <= 0) return 0;
  return room < wanted ? static_cast<int>(room) : wanted;
}

}  // namespace cairn
