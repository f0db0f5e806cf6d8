#include "util/write_behind.h"

#include <cstring>
#include <new>
#include <utility>

namespace cairn {

std::unique_ptr<WriteBehindStream> WriteBehindStream::start(OutputStream& inner) {
  std::unique_ptr<WriteBehindStream> s(new (std::nothrow) WriteBehindStream(inner));
  if (!s || s->pool_.threads() == 0) return nullptr;
  std::vector<Buffer> buffers(kBuffers);
  for (Buffer& b : buffers) {
    b.bytes.reset(new (std::nothrow) uint8_t[kBufferBytes]);
    if (!b.bytes) return nullptr;
  }
  s->filling_ = std::move(buffers.back());
  buffers.pop_back();
  MutexLock lock(s->mu_);
  s->free_ = std::move(buffers);
  return s;
}

WriteBehindStream::~WriteBehindStream() { pool_.waitIdle(); }

namespace {

// Below this a lent piece is copied: an iovec of its own costs the writing
// thread about as much as the walk's copy.
constexpr size_t kLentPieceBytes = 1024;

}  // namespace

void WriteBehindStream::Buffer::closeOwn() {
  if (used > shown) pieces.push_back({bytes.get() + shown, used - shown});
  shown = used;
}

void WriteBehindStream::Buffer::clear() {
  used = 0;
  shown = 0;
  lentBytes = 0;
  pieces.clear();
  lent.clear();
}

Error WriteBehindStream::write(Bytes data) {
  while (!data.empty()) {
    if (failed_) return drain();
    size_t room = kBufferBytes - filling_.size();
    size_t take = data.size() < room ? data.size() : room;
    std::memcpy(filling_.bytes.get() + filling_.used, data.data(), take);
    filling_.used += take;
    data = data.subspan(take);
    if (filling_.size() == kBufferBytes) {
      if (Error e = handOver(); e.failed()) return e;
    }
  }
  return Error();
}

MutableBytes WriteBehindStream::room() {
  if (failed_) return {};
  return MutableBytes(filling_.bytes.get() + filling_.used, kBufferBytes - filling_.size());
}

Error WriteBehindStream::commit(size_t n) {
  if (failed_) return drain();
  filling_.used += n;
  if (filling_.size() == kBufferBytes) return handOver();
  return Error();
}

Error WriteBehindStream::lend(Bytes data, std::atomic<bool>& returned) {
  if (failed_ || data.size() < kLentPieceBytes) return OutputStream::lend(data, returned);
  returned.store(false, std::memory_order_relaxed);
  while (!data.empty()) {
    size_t room = kBufferBytes - filling_.size();
    size_t take = data.size() < room ? data.size() : room;
    filling_.closeOwn();
    filling_.pieces.push_back({const_cast<uint8_t*>(data.data()), take});
    filling_.lentBytes += take;
    data = data.subspan(take);
    // Returned with the buffer that holds its last bytes, written after
    // any earlier one that holds the rest.
    if (data.empty()) filling_.lent.push_back(&returned);
    if (filling_.size() == kBufferBytes) {
      if (Error e = handOver(); e.failed()) {
        // The rest is never written; flush() gives it back once the
        // writes of the part handed over have ended.
        if (!data.empty()) filling_.lent.push_back(&returned);
        return e;
      }
    }
  }
  return Error();
}

Error WriteBehindStream::handOver() {
  pool_.submit([this, b = std::move(filling_)]() mutable {
    bool skip;
    {
      MutexLock lock(mu_);
      skip = error_.failed();
    }
    Error e;
    if (!skip && b.pieces.empty()) {
      e = inner_.write(Bytes(b.bytes.get(), b.used));
    } else if (!skip) {
      b.closeOwn();
      e = inner_.writePieces(b.pieces);
    }
    // Written or not, the lent bytes are not looked at again.
    for (std::atomic<bool>* returned : b.lent) returned->store(true, std::memory_order_release);
    b.clear();
    {
      MutexLock lock(mu_);
      if (e.failed() && error_.ok()) error_ = std::move(e);
      free_.push_back(std::move(b));
    }
    freed_.notify_one();
  });
  MutexLock lock(mu_);
  while (free_.empty()) mu_.wait(freed_);
  filling_ = std::move(free_.back());
  free_.pop_back();
  if (error_.failed()) {
    failed_ = true;
    return error_;
  }
  return Error();
}

Error WriteBehindStream::drain() {
  pool_.waitIdle();
  MutexLock lock(mu_);
  if (error_.failed()) failed_ = true;
  return error_;
}

Error WriteBehindStream::flush() {
  // A failed hand-over is drain()'s failure too; every write must end
  // before the caller reuses what it lent.
  if (!failed_ && filling_.size() > 0) (void)handOver();
  Error e = drain();
  if (failed_) {
    // Never to be written: what was lent to it goes back.
    for (std::atomic<bool>* returned : filling_.lent) {
      returned->store(true, std::memory_order_release);
    }
    filling_.clear();
  }
  return e;
}

}  // namespace cairn
