#include "tar/way_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tar/openat2.h"

namespace cairn {
namespace {

constexpr uint64_t kWay = RESOLVE_BENEATH | kNoLinks;

}  // namespace

Result<UniqueFd> WayCache::open(int dirfd, std::string_view path, bool walking,
                                const OpenName& openName) {
  MutexLock lock(mu_);
  const size_t nameEnd = path.find_last_not_of('/') + 1;
  const size_t dirEnd = path.rfind('/', nameEnd - 1);
  if (dirEnd == std::string_view::npos || path.size() - dirEnd - 1 > kMaxPiece) {
    // A name longer than a call takes.
    return failWith(sysError("open", path.substr(dirEnd + 1), ENAMETOOLONG));
  }
  if (!sameStart(dirfd)) return UniqueFd();
  // The deepest kept directory on the way; those deeper go.
  const size_t shorter = std::min(way_.size(), dirEnd);
  const size_t common = static_cast<size_t>(
      std::mismatch(way_.begin(), way_.begin() + static_cast<ptrdiff_t>(shorter), path.begin())
          .first -
      way_.begin());
  while (!marks_.empty()) {
    size_t end = marks_.back().end;
    if (end <= common && (end == dirEnd || path[end] == '/')) break;
    marks_.pop_back();
  }
  way_.resize(marks_.empty() ? 0 : marks_.back().end);
  // The rest of the way: in pieces as long as a call takes, but the last
  // kDenseMarks names one at a time, so that the next path, should it
  // climb a little, finds its directory kept.
  size_t pos = marks_.empty() ? 0 : marks_.back().end + 1;
  size_t denseFrom = walking ? pos : dirEnd;
  for (size_t n = 0; n < kDenseMarks && denseFrom > pos; ++n) {
    size_t slash = path.rfind('/', denseFrom - 1);
    denseFrom = slash == std::string_view::npos || slash < pos ? pos : slash;
  }
  int at = marks_.empty() ? dirfd : marks_.back().fd.get();
  while (pos < dirEnd) {
    size_t end;
    if (pos < denseFrom) {
      end = denseFrom - pos <= kMaxPiece ? denseFrom : path.rfind('/', pos + kMaxPiece);
      if (end == std::string_view::npos || end <= pos) {
        return failWith(sysError("open", path.substr(pos), ENAMETOOLONG));
      }
    } else {
      end = std::min(path.find('/', pos), dirEnd);
    }
    const std::string_view piece = path.substr(pos, end - pos);
    Result<UniqueFd> fd =
        walking ? openPiece(at, piece, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, nullptr)
                : openPiece(at, piece, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &kWay);
    if (!fd) {
      thin();
      const int err = fd.error().errnum();
      if (err == ENOSYS) setNoOpenat2();
      // ENOTDIR from a name opened alone may be a link.
      bool odd = err == ELOOP || err == EXDEV || err == ENOSYS || (walking && err == ENOTDIR);
      if (odd) return UniqueFd();
      return fd;
    }
    at = fd->get();
    marks_.push_back({end, std::move(*fd)});
    way_.append(path.substr(way_.size(), end - way_.size()));
    pos = end + 1;
  }
  thin();  // keeps the deepest, `at`
  return openName(at, std::string(path.substr(dirEnd + 1)).c_str());
}

size_t WayCache::descriptors() const {
  MutexLock lock(mu_);
  return marks_.size() + (start_.valid() ? 1 : 0);
}

// True when `dirfd` is the directory the kept ones lie beneath; else drops
// them and starts over from it.
bool WayCache::sameStart(int dirfd) {
  struct stat st;
  if (::fstatat(dirfd, "", &st, AT_EMPTY_PATH) != 0) return false;
  if (start_.valid() && st.st_dev == dev_ && st.st_ino == ino_) return true;
  marks_.clear();
  way_.clear();
  start_.reset();
  start_.reset(::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return start_.valid();
}

// Drops a kept directory above the deepest kDenseMarks where the ones
// around it are at most one call apart, then the shallowest beyond
// kMaxMarks. The deepest stays.
void WayCache::thin() {
  if (marks_.size() <= kDenseMarks) return;
  const size_t dense = marks_.size() - kDenseMarks;
  size_t kept = 0;
  for (size_t i = 0; i < marks_.size(); ++i) {
    if (i < dense) {
      size_t from = kept == 0 ? 0 : marks_[kept - 1].end + 1;
      if (marks_[i + 1].end - from <= kMaxPiece) {
        marks_[i].fd.reset();
        continue;
      }
    }
    if (kept != i) marks_[kept] = std::move(marks_[i]);
    ++kept;
  }
  marks_.resize(kept);
  if (marks_.size() > kMaxMarks) {
    marks_.erase(marks_.begin(),
                 marks_.begin() + static_cast<ptrdiff_t>(marks_.size() - kMaxMarks));
  }
}

WayCache& wayCache() {
  static WayCache cache;
  return cache;
}

}  // namespace cairn
