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

Error WriteBehindStream::write(Bytes data) {
  while (!data.empty()) {
    if (failed_) return drain();
    size_t room = kBufferBytes - filling_.used;
    size_t take = data.size() < room ? data.size() : room;
    std::memcpy(filling_.bytes.get() + filling_.used, data.data(), take);
    filling_.used += take;
    data = data.subspan(take);
    if (filling_.used == kBufferBytes) {
      if (Error e = handOver(); e.failed()) return e;
    }
  }
  return Error();
}

MutableBytes WriteBehindStream::room() {
  if (failed_) return {};
  return MutableBytes(filling_.bytes.get() + filling_.used, kBufferBytes - filling_.used);
}

Error WriteBehindStream::commit(size_t n) {
  if (failed_) return drain();
  filling_.used += n;
  if (filling_.used == kBufferBytes) return handOver();
  return Error();
}

Error WriteBehindStream::handOver() {
  pool_.submit([this, b = std::move(filling_)]() mutable {
    bool skip;
    {
      MutexLock lock(mu_);
      skip = error_.failed();
    }
    Error e = skip ? Error() : inner_.write(Bytes(b.bytes.get(), b.used));
    b.used = 0;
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
  if (!failed_ && filling_.used > 0) {
    if (Error e = handOver(); e.failed()) return e;
  }
  return drain();
}

}  // namespace cairn
