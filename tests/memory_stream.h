// In-memory streams for tests and fuzzing.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/stream.h"

namespace cairn {

// Collects every byte written; records each request's size. Fails with
// "write mem: no space left on device" once `limit` bytes are in.
class StringOutputStream final : public OutputStream {
 public:
  explicit StringOutputStream(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit) {}
  Error write(Bytes data) override {
    if (data.size() > limit_ - out.size()) {
      out.append(reinterpret_cast<const char*>(data.data()), limit_ - out.size());
      return Error::fail("write mem: no space left on device");
    }
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    requests.push_back(data.size());
    return Error();
  }
  // Pieces are one request, as writev makes them.
  Error writePieces(std::span<const struct iovec> pieces) override {
    std::string joined;
    for (const struct iovec& p : pieces)
      joined.append(static_cast<const char*>(p.iov_base), p.iov_len);
    return write(asBytes(joined));
  }
  std::string out;
  std::vector<size_t> requests;

 private:
  size_t limit_;
};

// Serves `data`. Each read returns at most `maxRead` bytes, so short reads
// can be exercised; `seekable` chooses whether seekForward works. Reading at
// or past `failAt` fails with "read mem: input/output error".
class StringInputStream final : public InputStream {
 public:
  explicit StringInputStream(std::string data, bool seekable = true,
                             size_t maxRead = std::numeric_limits<size_t>::max())
      : data_(std::move(data)), seekable_(seekable), maxRead_(maxRead) {}

  Result<size_t> read(MutableBytes buf) override {
    ++reads;
    if (pos_ >= failAt) return failWith(Error::fail("read mem: input/output error"));
    size_t end = std::min({data_.size(), failAt});
    size_t n = pos_ >= end ? 0 : std::min({buf.size(), maxRead_, end - pos_});
    // After a seek past the end, pos_ may lie beyond the data: no pointer
    // may be formed from it then.
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Like a file: a seek only over bytes the data holds.
  Result<bool> seekForward(int64_t n) override {
    if (!seekable_ || static_cast<size_t>(n) > data_.size() - pos_) {
      return false;
    }
    ++seeks;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  size_t position() const { return pos_; }

  size_t failAt = std::numeric_limits<size_t>::max();
  int reads = 0;
  int seeks = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool seekable_;
  size_t maxRead_;
};

}  // namespace cairn
