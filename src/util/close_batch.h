// Descriptors of files already read, closed a batch at a time. A walk that
// opens one file after another gets consecutive numbers, and one
// close_range then closes the whole batch for about the price of a single
// close: on a machine whose system calls are dear, a small file's close is
// a tenth of its cost.
#pragma once

#include <cstddef>

#include "util/fd.h"

namespace cairn {

class CloseBatch {
 public:
  static constexpr size_t kMost = 64;

  CloseBatch() = default;
  CloseBatch(const CloseBatch&) = delete;
  CloseBatch& operator=(const CloseBatch&) = delete;
  ~CloseBatch() { flush(); }

  // Takes `fd` over; closed by the batch's next flush.
  void add(UniqueFd fd);
  // Closes every descriptor taken, a run of consecutive numbers a call.
  void flush();
  size_t size() const { return n_; }

 private:
  int fds_[kMost];
  size_t n_ = 0;
};

}  // namespace cairn
