// What both directions' worker threads share: the bounds on what they hold
// and when they start, and how many the machine's limits allow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cairn {

// Only small files are handed to workers, read whole into memory: one up
// to this size, all of them together up to kHeldBytes. Larger files stream
// at their turn through the one copy buffer, as without workers.
inline constexpr int64_t kSmallFileBytes = 256 << 10;
inline constexpr size_t kHeldBytes = 16 << 20;
// The buffer a file is read into, kept for later files: at least a small
// file's worth, so a reused one seldom has to grow.
inline size_t bufferBytesFor(size_t n) {
  constexpr size_t kLeastBufferBytes = 8 << 10;
  return n > kLeastBufferBytes ? n : kLeastBufferBytes;
}

// Threads beside the main one slow its own system calls measurably, which
// only many small files repay: workers start once this many small files
// were met and they are most of the files met so far.
inline constexpr size_t kSmallFilesBeforeWorkers = 16;
inline bool workersWorthStarting(size_t smallFiles, size_t files) {
  return smallFiles >= kSmallFilesBeforeWorkers && 2 * smallFiles >= files;
}

// Raises the soft limit on open descriptors to the hard one, at the start
// of a run. Should that fail, the run goes on under the lower limit.
void raiseOpenFileLimit();

// The descriptors open in the process now, or `otherwise` where that
// cannot be listed.
int descriptorsOpen(int otherwise);

// Worker threads for `wanted` (from the CPUs) that the open-descriptor limit
// leaves room for, when the main thread needs `reserve` descriptors and each
// worker at most `each`: 0 when a run alone would fill the limit.
int workersForDescriptors(int wanted, int reserve, int each);

// The descriptors the open-descriptor limit leaves beyond `used` (INT_MAX
// without a limit); negative when `used` is past it.
int descriptorsLeft(int used);

// What is left of the open-descriptor limit once the main thread's
// `reserve` and `each` for each of `workers` are counted, shared out
// between all those threads; INT_MAX without a limit.
int spareDescriptors(int workers, int reserve, int each);

}  // namespace cairn
