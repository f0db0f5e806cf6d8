#include "tar/create_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "tar/create_make.h"
#include "util/fd.h"

namespace cairn {

void ReadAheadSlot::finish() {
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kWaitedOn) state_.notify_all();
}

void ReadAheadSlot::waitDone() {
  // A file the walk catches up with is most often a few microseconds from
  // done, less than it takes to put the walk to sleep and wake it again.
  constexpr auto kSpin = std::chrono::microseconds(50);
  auto until = std::chrono::steady_clock::now() + kSpin;
  while (!done()) {
    for (int i = 0; i < 16 && !done(); ++i) cpuRelax();
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (!move(kReading, kWaitedOn)) return;  // done meanwhile
  while (state_.load(std::memory_order_acquire) == kWaitedOn) {
    state_.wait(kWaitedOn, std::memory_order_acquire);
  }
}

void ReadAheadSlot::dropBuffer(ByteBudget& budget) {
  if (capacity == 0) return;
  data.reset();
  budget.give(capacity);
  capacity = 0;
}

ReadAheadSlot& SlotStore::take(size_t offset) {
  if (!back_.empty() && back_.front()->left_.load(std::memory_order_acquire)) {
    ReadAheadSlot& slot = *back_.front();
    back_.pop_front();
    slot.offset_ = offset;
    slot.state_.store(ReadAheadSlot::kQueued, std::memory_order_relaxed);
    slot.left_.store(false, std::memory_order_relaxed);
    slot.whole = false;
    return slot;
  }
  all_.push_back(std::make_unique<ReadAheadSlot>());
  all_.back()->offset_ = offset;
  return *all_.back();
}

void SlotStore::putBack(ReadAheadSlot& slot, ByteBudget& budget) {
  // Kept up to a few times the usual small file; a larger one would hold
  // budget that the next files need.
  constexpr size_t kKeptBytes = 64 << 10;
  if (slot.capacity > kKeptBytes) slot.dropBuffer(budget);
  back_.push_back(&slot);
}

Error ArchiveSink::write(Bytes data) {
  if (wantBehind_) {
    wantBehind_ = false;
    // What was buffered goes out first, so the bytes stay in order.
    if (Error e = buffered_.flush(); e.failed()) return e;
    behind_ = WriteBehindStream::start(file_);
  }
  return behind_ ? behind_->write(data) : buffered_.write(data);
}

Error ArchiveSink::flush() { return behind_ ? behind_->flush() : buffered_.flush(); }

namespace {

// Replaces the slot's buffer by one that holds `size` bytes, or by none
// when the budget or the memory is short. At least a small file's worth,
// so a reused slot seldom grows again.
void growBuffer(ByteBudget& budget, ReadAheadSlot& slot, size_t size) {
  constexpr size_t kLeastBytes = 8 << 10;
  slot.dropBuffer(budget);
  size_t want = size > kLeastBytes ? size : kLeastBytes;
  if (!budget.tryTake(want)) return;
  slot.data.reset(new (std::nothrow) uint8_t[want]);
  if (slot.data) {
    slot.capacity = want;
  } else {
    budget.give(want);
  }
}

}  // namespace

void readFileAhead(ReadAhead& ra, int dirFd, const char* name, ReadAheadSlot& slot) {
  UniqueFd fd(::openat(dirFd, name, kOpenFileFlags));
  struct stat& st = slot.st;
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= kSmallFileBytes &&
      !(st.st_dev == ra.archiveDev && st.st_ino == ra.archiveIno)) {
    auto size = static_cast<size_t>(st.st_size);
    if (size > slot.capacity) growBuffer(ra.budget, slot, size);
    // Without the memory, the entry is read at its turn instead.
    size_t got = 0;
    while (size <= slot.capacity && got < size) {
      ssize_t n = ::read(fd.get(), slot.data.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    slot.whole = got == size;
  }
  slot.finish();
}

}  // namespace cairn
