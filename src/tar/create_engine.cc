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

void readFileAhead(ReadAhead& ra, int dirFd, const char* name, ReadAheadSlot& slot) {
  UniqueFd fd(::openat(dirFd, name, kOpenFileFlags));
  struct stat& st = slot.st;
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= kSmallFileBytes &&
      !(st.st_dev == ra.archiveDev && st.st_ino == ra.archiveIno)) {
    auto size = static_cast<size_t>(st.st_size);
    if (size == 0) {
      slot.whole = true;
    } else if (ra.budget.tryTake(size)) {
      // Without the memory, the entry is read at its turn instead.
      slot.data.reset(new (std::nothrow) uint8_t[size]);
      size_t got = 0;
      while (slot.data && got < size) {
        ssize_t n = ::read(fd.get(), slot.data.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      slot.whole = slot.data && got == size;
      if (!slot.whole) {
        slot.data.reset();
        ra.budget.give(size);
      }
    }
  }
  slot.finish();
}

}  // namespace cairn
