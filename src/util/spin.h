// Spinning for another thread for a short while before sleeping: for waits
// that are most often over in microseconds, less than it costs to put a
// thread to sleep and wake it again.
#pragma once

#include <chrono>

#include "util/mutex.h"

namespace cairn {

// Polls `ready` until it returns true or `most` has passed, pausing the CPU
// between polls and reading the clock only every `pollsPerClock` polls,
// since reading it costs more than a poll. True when `ready` did.
template <typename Ready>
bool spinUntil(Ready ready, std::chrono::microseconds most, int pollsPerClock) {
  auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    for (int i = 0; i < pollsPerClock; ++i) {
      if (ready()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace cairn
