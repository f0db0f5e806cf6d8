#include "tar/create_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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
  if (slot.buffer.capacity > kKeptBytes) slot.buffer.release(budget);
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

void drainReadAhead(Walk& w) {
  if (!w.readAhead) return;
  for (Level& level : w.levels) {
    for (size_t i = level.aheadFirst; i < level.ahead.size(); ++i) (void)level.ahead[i]->takeBack();
  }
  w.readAhead->pool.waitIdle();
  for (Level& level : w.levels) {
    for (size_t i = level.aheadFirst; i < level.ahead.size(); ++i) {
      w.readAhead->slots.putBack(*level.ahead[i], w.readAhead->budget);
    }
    level.ahead.clear();
    level.aheadFirst = 0;
    level.aheadNext = level.listing.next;
  }
}

void readFileAhead(ReadAhead& ra, int dirFd, const char* name, ReadAheadSlot& slot) {
  UniqueFd fd(::openat(dirFd, name, kOpenFileFlags));
  struct stat& st = slot.st;
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= kSmallFileBytes &&
      !(st.st_dev == ra.archiveDev && st.st_ino == ra.archiveIno)) {
    auto size = static_cast<size_t>(st.st_size);
    BudgetedBuffer& buf = slot.buffer;
    if (size > buf.capacity) {
      buf.release(ra.budget);
      size_t want = bufferBytesFor(size);
      if (ra.budget.tryTake(want)) buf.replace(ra.budget, want);
    }
    // Without the memory, the entry is read at its turn instead.
    size_t got = 0;
    while (size <= buf.capacity && got < size) {
      ssize_t n = ::read(fd.get(), buf.data.get() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    slot.whole = got == size;
  }
  slot.finish();
}

}  // namespace cairn
