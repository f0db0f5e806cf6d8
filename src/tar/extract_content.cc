#include "tar/extract_content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/format.h"
#include "archive/reader.h"
#include "tar/extract_plan.h"

namespace cairn {
namespace {

constexpr std::string_view kCopyRefused =
    "copying its link source would write more than the archive has supplied";

// Writes the holes of a sparse member as holes where the file can seek.
class HoleWriter {
 public:
  HoleWriter(int fd, const std::string& target) : fd_(fd), target_(target), out_(fd, target) {}

  Error data(Bytes bytes) {
    endsInHole_ = false;
    return out_.write(bytes);
  }

  Error hole(int64_t size, MutableBytes buf) {
    if (seekable_) {
      if (::lseek(fd_, static_cast<off_t>(size), SEEK_CUR) >= 0) {
        endsInHole_ = true;
        return Error();
      }
      if (int err = holeSeekFailure(errno); err != 0) return sysError("write", target_, err);
      seekable_ = false;
    }
    std::memset(buf.data(), 0, buf.size());
    for (int64_t left = size; left > 0;) {
      size_t n = left < static_cast<int64_t>(buf.size()) ? static_cast<size_t>(left) : buf.size();
      if (Error e = out_.write(Bytes(buf.data(), n)); e.failed()) return e;
      left -= static_cast<int64_t>(n);
    }
    return Error();
  }

  // The final length is not reached by a seek alone.
  Error finish() {
    if (!endsInHole_) return Error();
    off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0) return sysError("write", target_, errno);
    return Error();
  }

 private:
  int fd_;
  const std::string& target_;
  FdOutputStream out_;
  bool endsInHole_ = false;
  bool seekable_ = true;
};

// Set once copy_file_range was refused between the archive and a file made:
// the copies that follow read by offset instead of asking again.
std::atomic<bool> noKernelCopy{false};

// A copy_file_range failure that says the kernel or the file systems do
// not copy between these two at all.
bool copyUnsupported(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

// Reads `slice` by offset and writes it to `fd`, from `done` bytes on.
Error copySliceByReads(int fd, const std::string& target, const ArchiveSlice& slice,
                       uint64_t done) {
  constexpr size_t kChunk = 64 << 10;
  size_t cap = static_cast<size_t>(std::min<uint64_t>(slice.size - done, kChunk));
  auto buf = std::make_unique<uint8_t[]>(cap);
  FdOutputStream out(fd, target);
  while (done < slice.size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(slice.size - done, cap));
    ssize_t n = ::pread(slice.fd, buf.get(), want,
                        static_cast<off_t>(slice.offset) + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", *slice.name, errno);
    }
    if (n == 0) return Error::fail(std::string(tarfmt::kErrUnexpectedEof));
    if (Error e = out.write(Bytes(buf.get(), static_cast<size_t>(n))); e.failed()) return e;
    done += static_cast<uint64_t>(n);
  }
  return Error();
}

// Copies `slice` into `fd` at its offset, in the kernel while it copies.
Error copySlice(int fd, const std::string& target, const ArchiveSlice& slice) {
  uint64_t done = 0;
  while (done < slice.size && !noKernelCopy.load(std::memory_order_relaxed)) {
    loff_t from = static_cast<loff_t>(slice.offset) + static_cast<loff_t>(done);
    ssize_t n = ::copy_file_range(slice.fd, &from, fd, nullptr, slice.size - done, 0);
    if (n > 0) {
      done += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return Error::fail(std::string(tarfmt::kErrUnexpectedEof));
    if (errno == EINTR) continue;
    // The rest by reads and writes, which also tell which side failed.
    if (copyUnsupported(errno)) noKernelCopy.store(true, std::memory_order_relaxed);
    break;
  }
  return copySliceByReads(fd, target, slice, done);
}

}  // namespace

Error fillFile(int fd, const std::string& target, FileContent& content) {
  if (content.slice.fd >= 0) return copySlice(fd, target, content.slice);
  HoleWriter w(fd, target);
  if (content.reader == nullptr) return content.bytes.empty() ? Error() : w.data(content.bytes);
  for (;;) {
    Result<ArchiveReader::Piece> piece = content.reader->readContent(content.buf);
    if (!piece) return piece.error();
    if (piece->size == 0) break;
    Error e = piece->hole ? w.hole(piece->size, content.buf)
                          : w.data(Bytes(content.buf.data(), static_cast<size_t>(piece->size)));
    if (e.failed()) return e;
  }
  return w.finish();
}

Error copyKeepingHoles(int src, int dst, const std::string& srcShown, const std::string& target,
                       MutableBytes buf, CopyBudget& copies, std::string_view name) {
  struct stat st;
  if (::fstat(src, &st) != 0) return sysError("stat", srcShown, errno);
  FdOutputStream out(dst, target);
  off_t at = 0;
  while (at < st.st_size) {
    off_t data = ::lseek(src, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // holes to the end
      data = at;                  // no SEEK_DATA here: read everything
    }
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    if (::lseek(src, data, SEEK_SET) < 0 || ::lseek(dst, data, SEEK_SET) < 0) {
      return sysError("read", srcShown, errno);
    }
    while (data < hole) {
      off_t left = hole - data;
      size_t want = left < static_cast<off_t>(buf.size()) ? static_cast<size_t>(left) : buf.size();
      ssize_t n = ::read(src, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("read", srcShown, errno);
      }
      if (n == 0) break;  // shrank: what is there is what is copied
      auto got = static_cast<uint64_t>(n);
      if (got > copies.supplied - std::min(copies.supplied, copies.written)) {
        return Error::fail(refusalText(name, kCopyRefused));
      }
      copies.written += got;
      if (Error e = out.write(Bytes(buf.data(), static_cast<size_t>(n))); e.failed()) return e;
      data += n;
    }
    if (data < hole) break;
    at = hole;
  }
  // A file ending in a hole gets its length from a truncate, not a write.
  if (::ftruncate(dst, st.st_size) != 0) return sysError("write", target, errno);
  return Error();
}

}  // namespace cairn
