/*
 * Fits the number of workers, and the descriptors each may hold, to the soft limit on open files.
 * Each function reads that limit afresh, so raising it helps only the calculations made
 * afterwards.
 */
#include "tar/parallel.h"

#include <dirent.h>
#include <sys/resource.h>

#include <climits>

namespace cairn {

// Failure is ignored: the old limit stays and the counts below come out smaller.
void raiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

int descriptorsOpen(int otherwise) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return otherwise;
  int n = 0;
  while (const struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own
}

// `each` must not be zero. With a limit of 256, `reserve` 40 and `each` 10, room is 21, so 32
// wanted become 21.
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

// Negative when `used` is already above the limit.
int descriptorsLeft(int used) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return INT_MAX;
  }
  return static_cast<int>(rl.rlim_cur) - used;
}

int spareDescriptors(int workers, int reserve, int each) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return INT_MAX;
  long long left = static_cast<long long>(rl.rlim_cur) - reserve - 1LL * workers * each;
  if (left <= 0) return 0;
  // Split into one share more than there are workers: limit 1024, `reserve` 64 and 4 workers of 40
  // leave 800, so 160 a share.
  long long share = left / (workers + 1);
  return share < INT_MAX ? static_cast<int>(share) : INT_MAX;
}

}  // namespace cairn
