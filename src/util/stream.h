// Byte streams. The archive code reads and writes through these two small
// interfaces only, so tests drive it in memory and the tool over descriptors.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cairn {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

inline Bytes asBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of `data`, or fails. One call is one write request.
  virtual Error write(Bytes data) = 0;
  // Free room at the end of the stream's own buffer, for a caller that
  // would otherwise read bytes into a buffer of its own only to write them
  // on: it reads them straight in here and passes how many to commit().
  // Empty where the stream keeps no buffer (the default) or has failed: the
  // caller then writes as usual.
  virtual MutableBytes room() { return {}; }
  // Takes the first `n` bytes of room(), at most its size, as written.
  virtual Error commit(size_t n) {
    (void)n;
    return Error();
  }
  // Writes `data`, which the caller keeps as it is until `returned` is
  // true, so a stream that writes later may write the bytes from where
  // they are rather than copy them first. The default writes them at once.
  virtual Error lend(Bytes data, std::atomic<bool>& returned) {
    Error e = write(data);
    returned.store(true, std::memory_order_release);
    return e;
  }
  // Writes the pieces in order, as one request where the stream can.
  virtual Error writePieces(std::span<const struct iovec> pieces) {
    for (const struct iovec& piece : pieces) {
      if (Error e = write(Bytes(static_cast<const uint8_t*>(piece.iov_base), piece.iov_len));
          e.failed()) {
        return e;
      }
    }
    return Error();
  }
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // One read request for up to buf.size() bytes. Returns 0 only at the end
  // of the input (or for an empty buf).
  virtual Result<size_t> read(MutableBytes buf) = 0;
  // Moves the read position forward by n bytes with one relative seek, when
  // the input holds at least n more bytes. False when it cannot seek or the
  // bytes are not all there; the caller then reads, and meets the end of the
  // input where they run out. Fails only when seeking itself fails.
  virtual Result<bool> seekForward(int64_t n) {
    (void)n;
    return false;
  }
};

// Output over a descriptor the caller owns. `name` goes into error texts.
class FdOutputStream final : public OutputStream {
 public:
  FdOutputStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Repeats after partial writes and interruptions until every byte is out.
  Error write(Bytes data) override;
  // writev, IOV_MAX pieces at a time, repeated the same way.
  Error writePieces(std::span<const struct iovec> pieces) override;

 private:
  int fd_;
  std::string name_;
};

// Input over a descriptor the caller owns. `name` goes into error texts.
class FdInputStream final : public InputStream {
 public:
  FdInputStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Before a read that would wait for input not come yet (nothing to read
  // and no end reached, as on an empty pipe), read() first calls `hook`,
  // for work that must not wait across that wait. The bytes there are
  // counted (FIONREAD) once the last count is read, so reads of input
  // already there cost nothing more; where the input cannot count them, a
  // poll asks before each read. Only this process is to read the input. A
  // regular file's reads never wait, so the caller leaves it unset there.
  void setBeforeWait(std::function<void()> hook) { beforeWait_ = std::move(hook); }
  int fd() const { return fd_; }
  Result<size_t> read(MutableBytes buf) override;
  // Seeks in regular files only, the one kind whose end is known: other
  // inputs are read. The file's size is measured on the first seek and again
  // when a seek passes it, since the file may grow while it is read.
  Result<bool> seekForward(int64_t n) override;

 private:
  int fd_;
  std::string name_;
  std::function<void()> beforeWait_;
  size_t ready_ = 0;       // bytes counted there and not read since
  bool pollOnly_ = false;  // the input does not count its bytes
  bool unseekable_ = false;
  bool measured_ = false;
  int64_t size_ = 0;  // of the regular file, when measured_
};

// Reads ahead into one fixed buffer, so the many small requests of an
// archive of small members (a header, a little content, a seek over the
// padding) become few large reads. A request of at least kDirect bytes met
// with the buffer empty goes straight through, so large content is not
// copied twice; one the buffer only begins is filled from the input too.
// Meant for inputs that hold still, such as a regular file: the bytes read
// ahead and not yet taken (readAhead()) can then be given back by seeking
// the input back over them.
class BufferedInputStream final : public InputStream {
 public:
  static constexpr size_t kCapacity = 128 * 1024;
  static constexpr size_t kDirect = 32 * 1024;

  explicit BufferedInputStream(InputStream& inner)
      : inner_(inner), buf_(std::make_unique<uint8_t[]>(kCapacity)) {}

  Result<size_t> read(MutableBytes buf) override;
  // Within what is buffered, without a request; beyond it, by one seek of
  // the input, the buffer kept should the seek not be made.
  Result<bool> seekForward(int64_t n) override;
  // Bytes read from the input that no caller has taken yet.
  size_t readAhead() const { return end_ - pos_; }

 private:
  InputStream& inner_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Gathers writes in one fixed buffer and hands them on when it fills, so
// many small requests become few large ones, each of the whole buffer. A
// piece at least as large as the buffer goes straight through when the
// buffer is empty. After the first failure every call returns that failure
// and nothing more is written.
class BufferedOutputStream final : public OutputStream {
 public:
  // Page-cache writes of whole, aligned 128 KiB pieces were the fastest on
  // the bench machine: against 64 KiB fewer calls, and against 1 MiB the
  // buffer stays in the CPU's cache between the read that fills it and the
  // write that empties it (bench/README.md).
  static constexpr size_t kCapacity = 128 * 1024;

  explicit BufferedOutputStream(OutputStream& inner) : inner_(inner) {}
  BufferedOutputStream(const BufferedOutputStream&) = delete;
  BufferedOutputStream& operator=(const BufferedOutputStream&) = delete;

  Error write(Bytes data) override;
  MutableBytes room() override;
  // Hands the buffer on once it is full.
  Error commit(size_t n) override;
  // Writes out whatever is buffered.
  Error flush();

 private:
  OutputStream& inner_;
  Error error_;
  size_t used_ = 0;
  // Aligned for the reads made straight into it.
  alignas(64) uint8_t buf_[kCapacity];
};

}  // namespace cairn
