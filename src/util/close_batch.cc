#include "util/close_batch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace cairn {

void CloseBatch::add(UniqueFd fd) {
  if (!fd.valid()) return;
  fds_[n_++] = fd.release();
  if (n_ == kMost) flush();
}

void CloseBatch::flush() {
  // Each run of consecutive numbers goes in one call: the descriptors held
  // are distinct, so a run holds no one else's. A descriptor inherited, or
  // a directory opened, among them only splits the runs.
  std::sort(fds_, fds_ + n_);
  for (size_t i = 0; i < n_;) {
    size_t end = i + 1;
    while (end < n_ && fds_[end] == fds_[end - 1] + 1) ++end;
    if (end - i == 1 || ::syscall(SYS_close_range, static_cast<unsigned>(fds_[i]),
                                  static_cast<unsigned>(fds_[end - 1]), 0u) != 0) {
      // A run of one, or a kernel without close_range.
      for (size_t j = i; j < end; ++j) ::close(fds_[j]);
    }
    i = end;
  }
  n_ = 0;
}

}  // namespace cairn
