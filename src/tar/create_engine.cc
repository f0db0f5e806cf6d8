#include "tar/create_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "util/fd.h"
#include "util/spin.h"

namespace cairn {
namespace {

// Worker threads open and read small regular files a little ahead of the
// walk, within these bounds; the walk still writes every member at its turn.
constexpr size_t kAheadFiles = 256;
constexpr size_t kAheadBatch = 16;
// Past three workers the walk, which writes the archive, is the limit, and
// more workers only add to the handing over (bench/README.md, scaling).
constexpr int kReadAheadWorkers = 3;
// Unless the walk spends most of its time waiting for files the workers are
// still reading: then the disk sets the pace (a cold page cache, a slow
// device), and more reads in flight repay their threads. Looked at every
// kWaitWindow files, a worker at a time; with the files cached the walk
// waits about a quarter of its time.
constexpr int kReadAheadWorkersMost = 14;
constexpr size_t kWaitWindow = 256;

}  // namespace

void ReadAheadSlot::finish() {
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kWaitedOn) state_.notify_all();
}

void ReadAheadSlot::waitDone() {
  // A file the walk catches up with is most often a few microseconds from
  // done, less than it takes to put the walk to sleep and wake it again.
  constexpr auto kSpin = std::chrono::microseconds(50);
  if (spinUntil([this] { return done(); }, kSpin, 16)) return;
  if (!move(kReading, kWaitedOn)) return;  // done meanwhile
  while (state_.load(std::memory_order_acquire) == kWaitedOn) {
    state_.wait(kWaitedOn, std::memory_order_acquire);
  }
}

namespace {

// Kept up to a few times the usual small file; a larger one would hold
// budget that the next files need.
constexpr size_t kKeptBytes = 64 << 10;

}  // namespace

ReadAheadSlot& SlotStore::take(size_t offset, ByteBudget& budget) {
  if (!back_.empty() && back_.front()->left_.load(std::memory_order_acquire) &&
      back_.front()->returned.load(std::memory_order_acquire)) {
    ReadAheadSlot& slot = *back_.front();
    back_.pop_front();
    if (slot.buffer.capacity > kKeptBytes) slot.buffer.release(budget);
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
  // Bytes still lent are released when the slot is taken again.
  if (slot.buffer.capacity > kKeptBytes && slot.returned.load(std::memory_order_acquire)) {
    slot.buffer.release(budget);
  }
  back_.push_back(&slot);
}

Error ArchiveSink::switchBehind() {
  if (!wantBehind_) return Error();
  wantBehind_ = false;
  // What was buffered goes out first, so the bytes stay in order.
  if (Error e = buffered_.flush(); e.failed()) return e;
  behind_ = WriteBehindStream::start(file_);
  return Error();
}

Error ArchiveSink::write(Bytes data) {
  if (Error e = switchBehind(); e.failed()) return e;
  return behind_ ? behind_->write(data) : buffered_.write(data);
}

Error ArchiveSink::lend(Bytes data, std::atomic<bool>& returned) {
  if (Error e = switchBehind(); e.failed()) {
    returned.store(true, std::memory_order_release);
    return e;
  }
  return behind_ ? behind_->lend(data, returned) : buffered_.lend(data, returned);
}

MutableBytes ArchiveSink::room() {
  if (wantBehind_) return {};
  return behind_ ? behind_->room() : buffered_.room();
}

Error ArchiveSink::commit(size_t n) { return behind_ ? behind_->commit(n) : buffered_.commit(n); }

Error ArchiveSink::flush() { return behind_ ? behind_->flush() : buffered_.flush(); }

void readFileAhead(ReadAhead& ra, int dirFd, const char* name, ReadAheadSlot& slot) {
  UniqueFd fd(::openat(dirFd, name, kOpenFileFlags));
  struct stat& st = slot.st;
  if (fd.valid() && statFd(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= kSmallFileBytes && !ra.leftOut.holds(st)) {
    auto size = static_cast<size_t>(st.st_size);
    BudgetedBuffer& buf = slot.buffer;
    if (size > buf.capacity) {
      buf.release(ra.budget);
      size_t want = bufferBytesFor(size);
      if (ra.budget.tryTake(want)) buf.replace(ra.budget, want);
    }
    // The kernel's coarse clock, which stamps change times: one read of
    // the vDSO's page.
    (void)::clock_gettime(CLOCK_REALTIME_COARSE, &slot.readAt);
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

ReadAheadEngine::ReadAheadEngine(ArchiveSink& sink, const LeftOut& leftOut)
    : sink_(sink),
      leftOut_(leftOut),
      // Workers beside the walk, when the process may use more than one CPU.
      workers_(workerCount(kReadAheadWorkers)),
      most_(workerCount(kReadAheadWorkersMost)) {}

void ReadAheadEngine::fileAtTurn(int64_t size) {
  ++filesAtTurn_;
  if (size <= kSmallFileBytes) ++smallFilesAtTurn_;
}

bool ReadAheadEngine::start() {
  auto ra = std::make_unique<ReadAhead>(workers_);
  if (ra->pool.threads() == 0) {
    workers_ = 0;  // no thread to be had: alone, as on one CPU
    return false;
  }
  ra->leftOut = leftOut_;
  started_ = std::move(ra);
  // With all the workers it wants, the walk is the pace, and the archive is
  // written by a thread of its own as well. Fewer CPUs are better used by
  // the workers (bench/README.md, scaling).
  if (started_->pool.threads() >= kReadAheadWorkers) sink_.writeBehind();
  windowStart_ = Clock::now();
  return true;
}

void ReadAheadEngine::schedule(size_t depth, const Level& level) {
  if (workers_ == 0) return;
  // Deeper queues are those of levels the walk has left, each slot past
  // its turn.
  queues_.resize(depth + 1);
  Queue& q = queues_[depth];
  const std::vector<char>& bytes = level.listing.bytes;
  if (q.next < level.listing.next) q.next = level.listing.next;
  // A directory of few files is read at each file's turn: handing a few
  // files over costs more than reading them.
  if (level.listing.files < kSmallFilesBeforeWorkers) return;
  if (!started_ && !workersWorthStarting(smallFilesAtTurn_, filesAtTurn_)) return;
  // Refilled in bulk once half the window is taken, and handed over a few
  // files to a job, so workers and walk meet on the pool's lock seldom.
  size_t live = q.slots.size() - q.first;
  if (live > kAheadFiles / 2 || q.next == bytes.size()) return;
  if (q.first > 0) {
    q.slots.erase(q.slots.begin(), q.slots.begin() + static_cast<ptrdiff_t>(q.first));
    q.first = 0;
  }
  if (!started_ && !start()) return;
  ReadAhead* ra = started_.get();
  int dirFd = level.fd.get();
  // With several workers the files go to one job each, in turn (file i to
  // job i mod workers), so they move through the window side by side and
  // stay ahead of the walk, which would otherwise catch up with a job's
  // worker and read that job's later files itself. With one, jobs of
  // kAheadBatch files in order, which the walk shares with it.
  using Batch = std::vector<std::pair<const char*, ReadAheadSlot*>>;
  auto threads = static_cast<size_t>(ra->pool.threads());
  std::vector<Batch> batches(threads > 1 ? threads : (kAheadFiles + kAheadBatch - 1) / kAheadBatch);
  size_t added = 0;
  while (q.slots.size() < kAheadFiles && q.next < bytes.size()) {
    size_t offset = q.next;
    auto type = static_cast<unsigned char>(bytes[offset]);
    const char* name = bytes.data() + offset + 1;
    q.next += std::strlen(name) + 2;
    if (type != DT_REG) continue;
    ReadAheadSlot* slot = &ra->slots.take(offset, ra->budget);
    batches[threads > 1 ? added % threads : added / kAheadBatch].emplace_back(name, slot);
    ++added;
    q.slots.push_back(slot);
  }
  for (Batch& batch : batches) {
    if (batch.empty()) continue;
    ra->pool.submit([ra, dirFd, files = std::move(batch)] {
      // A slot the walk took back (or read itself) is not touched, and
      // nor is its name, which may be gone with its level.
      for (const auto& [name, slot] : files) {
        if (slot->claim()) readFileAhead(*ra, dirFd, name, *slot);
        slot->leave();
      }
    });
  }
}

void ReadAheadEngine::grow() {
  if (++windowFiles_ < kWaitWindow) return;
  Clock::time_point now = Clock::now();
  if (2 * waited_ > now - windowStart_ && started_->pool.threads() < most_) {
    (void)started_->pool.addThread();  // refused: go on with those we have
  }
  windowFiles_ = 0;
  windowStart_ = now;
  waited_ = {};
}

void ReadAheadEngine::await(const Level& level, const Queue& q, ReadAheadSlot& slot) {
  // While every worker is busy and more files wait for one, the walk reads
  // the next queued files itself rather than wait; only the time it waits
  // counts as waiting.
  WorkerPool& pool = started_->pool;
  for (size_t i = q.first; i < q.slots.size() && !slot.done(); ++i) {
    if (pool.pending() <= static_cast<size_t>(pool.threads())) break;
    ReadAheadSlot& later = *q.slots[i];
    if (later.claim()) {
      readFileAhead(*started_, level.fd.get(), level.listing.bytes.data() + later.offset() + 1,
                    later);
    }
  }
  if (slot.done()) return;
  Clock::time_point start = Clock::now();
  slot.waitDone();
  waited_ += Clock::now() - start;
}

ReadAheadSlot* ReadAheadEngine::take(size_t depth, const Level& level, size_t offset) {
  if (!started_ || depth >= queues_.size()) return nullptr;
  Queue& q = queues_[depth];
  if (q.first == q.slots.size() || q.slots[q.first]->offset() != offset) return nullptr;
  ReadAheadSlot* slot = q.slots[q.first++];
  grow();
  // No one got to it, or it could not be read whole: read at its turn.
  bool taken = slot->takeBack();
  if (!taken) await(level, q, *slot);
  if (taken || !slot->whole) {
    putBack(*slot);
    return nullptr;
  }
  return slot;
}

void ReadAheadEngine::putBack(ReadAheadSlot& slot) {
  started_->slots.putBack(slot, started_->budget);
}

void ReadAheadEngine::drain() {
  if (!started_) return;
  for (Queue& q : queues_) {
    for (size_t i = q.first; i < q.slots.size(); ++i) (void)q.slots[i]->takeBack();
  }
  started_->pool.waitIdle();
  for (Queue& q : queues_) {
    for (size_t i = q.first; i < q.slots.size(); ++i) putBack(*q.slots[i]);
    q.slots.clear();
    q.first = 0;
    // schedule() moves it up to the level's next entry.
    q.next = 0;
  }
}

bool ReadAheadEngine::freeDescriptors() {
  if (!started_) return false;
  drain();
  return true;
}

}  // namespace cairn
