#include "util/stream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace cairn {

Error FdOutputStream::write(Bytes data) {
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name_, errno);
    }
    if (n == 0) return Error::fail("short write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

Error FdOutputStream::writePieces(std::span<const struct iovec> pieces) {
  // A copy of the pieces, since a partial write moves the first one's start.
  std::vector<struct iovec> left(pieces.begin(), pieces.end());
  size_t first = 0;
  for (;;) {
    // Empty pieces skipped, so a request of nothing is never made.
    while (first < left.size() && left[first].iov_len == 0) ++first;
    if (first == left.size()) break;
    size_t count = left.size() - first;
    if (count > IOV_MAX) count = IOV_MAX;
    ssize_t n = ::writev(fd_, left.data() + first, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name_, errno);
    }
    if (n == 0) return Error::fail("short write");
    auto done = static_cast<size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) {
      done -= left[first].iov_len;
      ++first;
    }
    if (done > 0) {
      left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return Error();
}

Result<size_t> FdInputStream::read(MutableBytes buf) {
  if (beforeWait_ && !buf.empty() && ready_ == 0) {
    // Asked once for each run of bytes there, not for each read.
    int there = 0;
    bool counted = !pollOnly_ && ::ioctl(fd_, FIONREAD, &there) == 0;
    if (!counted) pollOnly_ = true;
    if (counted && there > 0) {
      ready_ = static_cast<size_t>(there);
    } else {
      // None there, or the count unknown: nothing ready, not even the end,
      // means the read would wait. A failed poll says nothing either way,
      // and the read tells.
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) beforeWait_();
    }
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      ready_ -= std::min(ready_, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return failWith(sysError("read", name_, errno));
  }
}

Result<bool> FdInputStream::seekForward(int64_t n) {
  if (unseekable_) return false;
  auto measure = [this]() -> Error {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return sysError("fstat", name_, errno);
    if (!S_ISREG(st.st_mode)) unseekable_ = true;
    size_ = st.st_size;
    measured_ = true;
    return Error();
  };
  if (!measured_) {
    Error e = measure();
    if (e.failed()) return failWith(e);
    if (unseekable_) return false;
  }
  off_t at = ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR);
  if (at < 0) {
    // An offset beyond what a file can hold: reading finds its end.
    if (errno == EINVAL || errno == EOVERFLOW) return false;
    if (errno != ESPIPE) return failWith(sysError("lseek", name_, errno));
    unseekable_ = true;
    return false;
  }
  if (at <= size_) return true;
  Error e = measure();
  if (e.failed()) return failWith(e);
  if (at <= size_) return true;
  // Some of the bytes are missing: back to where the seek started, so that
  // reading finds where they end.
  if (::lseek(fd_, at - static_cast<off_t>(n), SEEK_SET) < 0) {
    return failWith(sysError("lseek", name_, errno));
  }
  return false;
}

Result<size_t> BufferedInputStream::read(MutableBytes buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    if (buf.size() >= kDirect) return inner_.read(buf);
    Result<size_t> n = inner_.read(MutableBytes(buf_.get(), kCapacity));
    // A read ahead that fails is asked again for only what the caller
    // wants, so a bad block the caller never reaches fails nothing.
    if (!n) return inner_.read(buf);
    pos_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  size_t n = buf.size() < end_ - pos_ ? buf.size() : end_ - pos_;
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  if (n == buf.size() || buf.size() < kDirect) return n;
  // A large request the buffer only began gets the rest straight from the
  // input, so a caller that writes what each request gives keeps to whole
  // pieces (a file written in pieces that straddle pages costs the kernel
  // more). A failure there comes again on the next request.
  Result<size_t> more = inner_.read(buf.subspan(n));
  return more ? n + *more : n;
}

Result<bool> BufferedInputStream::seekForward(int64_t n) {
  auto held = static_cast<int64_t>(end_ - pos_);
  if (n <= held) {
    pos_ += static_cast<size_t>(n);
    return true;
  }
  Result<bool> seeked = inner_.seekForward(n - held);
  if (seeked && *seeked) pos_ = end_ = 0;
  return seeked;
}

Error BufferedOutputStream::write(Bytes data) {
  if (error_.failed()) return error_;
  if (used_ == 0 && data.size() >= kCapacity) {
    error_ = inner_.write(data);
    return error_;
  }
  while (!data.empty()) {
    size_t room = kCapacity - used_;
    size_t take = data.size() < room ? data.size() : room;
    std::memcpy(buf_ + used_, data.data(), take);
    used_ += take;
    data = data.subspan(take);
    if (used_ == kCapacity) {
      Error e = flush();
      if (e.failed()) return e;
    }
  }
  return Error();
}

MutableBytes BufferedOutputStream::room() {
  if (error_.failed()) return {};
  return MutableBytes(buf_ + used_, kCapacity - used_);
}

Error BufferedOutputStream::commit(size_t n) {
  if (error_.failed()) return error_;
  used_ += n;
  if (used_ == kCapacity) return flush();
  return Error();
}

Error BufferedOutputStream::flush() {
  if (error_.failed()) return error_;
  if (used_ == 0) return Error();
  error_ = inner_.write(Bytes(buf_, used_));
  used_ = 0;
  return error_;
}

}  // namespace cairn
