#include "tar/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cairn {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// Lookups retried when a concurrent rename made the kernel unsure.
constexpr int kRaceAttempts = 8;
// The longest path one call takes: PATH_MAX counts the terminating NUL.
constexpr size_t kMaxPiece = PATH_MAX - 1;
// Directories the walk holds open on its way down. Deeper trees would need
// a descriptor per level; those above the held ones are opened again by
// name, from the start, when ".." climbs back to them.
constexpr size_t kHeldDirs = 64;

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Puts the components of `path` in front of `parts`, in order.
void pushComponents(std::deque<std::string>& parts, std::string_view path) {
  std::vector<std::string> mine;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) mine.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  parts.insert(parts.begin(), mine.begin(), mine.end());
}

// `piece` as a C string in `out`, which holds PATH_MAX bytes.
void copyPiece(char* out, std::string_view piece) {
  std::memcpy(out, piece.data(), piece.size());
  out[piece.size()] = '\0';
}

// One openat2 call, or plain openat when `resolve` is null.
int openOnce(int dirfd, const char* path, int flags, mode_t mode, const uint64_t* resolve) {
  if (resolve == nullptr) {
    int fd = ::openat(dirfd, path, flags, mode);
    return fd >= 0 ? fd : -errno;
  }
  struct open_how how = {};
  how.flags = static_cast<__u64>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = *resolve;
  // EAGAIN: a rename elsewhere raced with a ".." in the lookup, and the
  // kernel could not prove it stayed beneath; trying again is its advice.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EAGAIN || attempt == kRaceAttempts) return -errno;
  }
}

// openOnce for a path of any length. One too long for a call is cut at
// '/' into pieces that fit; each but the last is opened as a directory
// from the one before, with the same `resolve`, and the last with `flags`.
// So RESOLVE_BENEATH holds for each piece beneath the directory it starts
// from, which lies beneath `dirfd`: never looser than one call, but
// stricter where a link in a piece climbs above that piece's start. Such
// an EXDEV, from a piece after the first, sets *climbed, so the caller can
// decide it exactly. Returns the descriptor or -errno.
int openInPieces(int dirfd, const char* path, int flags, mode_t mode, const uint64_t* resolve,
                 bool* climbed) {
  std::string_view whole(path);
  if (whole.size() <= kMaxPiece) return openOnce(dirfd, path, flags, mode, resolve);
  // A name of the last piece ends here: trailing slashes stay with it.
  const size_t lastName = whole.find_last_not_of('/');
  char piece[PATH_MAX];
  int at = dirfd;
  auto release = [&at, dirfd] {
    if (at != dirfd) ::close(at);
  };
  for (size_t start = 0, index = 0;; ++index) {
    std::string_view now;
    size_t next = whole.size();
    if (whole.size() - start <= kMaxPiece) {
      now = whole.substr(start);
    } else {
      // The last slash that ends a piece short enough, before the last name.
      size_t cut = whole.rfind('/', std::min(start + kMaxPiece, lastName));
      if (cut == std::string_view::npos || cut < start) {
        release();
        return -ENAMETOOLONG;  // one name longer than a call takes
      }
      size_t end = cut;
      while (end > start && whole[end - 1] == '/') --end;
      // Only an absolute path's leading slashes leave nothing: its root.
      now = end > start ? whole.substr(start, end - start) : std::string_view("/");
      next = std::min(whole.find_first_not_of('/', cut), whole.size());
    }
    copyPiece(piece, now);
    const bool last = next == whole.size();
    int fd = last ? openOnce(at, piece, flags, mode, resolve)
                  : openOnce(at, piece, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolve);
    release();
    if (fd == -EXDEV && index > 0 && climbed != nullptr) *climbed = true;
    if (fd < 0 || last) return fd;
    at = fd;
    start = next;
  }
}

// openBeneathByWalk; with `noLinks`, a link that would be followed fails
// the walk with ELOOP instead, as RESOLVE_NO_SYMLINKS does.
int walkBeneath(int dirfd, const char* path, int flags, mode_t mode, bool noLinks) {
  if (path[0] == '\0') return -ENOENT;
  if (path[0] == '/') return -EXDEV;
  const bool followLast =
      (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  // The directories walked into below `dirfd`, each by the name it was
  // entered by. The deepest kHeldDirs are open (fd >= 0), the rest not.
  struct Level {
    std::string name;
    int fd;
  };
  std::vector<Level> levels;
  auto here = [&levels, dirfd] { return levels.empty() ? dirfd : levels.back().fd; };
  auto finish = [&levels](int result) {
    for (const Level& l : levels) {
      if (l.fd >= 0) ::close(l.fd);
    }
    return result;
  };
  // Opens the levels again from `dirfd`, by their names and without
  // following links, which keeps them beneath it; the deepest kHeldDirs
  // stay open. Returns 0 or -errno.
  auto reopen = [&levels, dirfd]() -> int {
    int at = dirfd;
    for (size_t i = 0; i < levels.size(); ++i) {
      int fd = ::openat(at, levels[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int err = errno;
      if (at != dirfd && levels[i - 1].fd < 0) ::close(at);
      if (fd < 0) return -err;
      if (i + kHeldDirs >= levels.size()) levels[i].fd = fd;
      at = fd;
    }
    return 0;
  };
  std::deque<std::string> parts;
  pushComponents(parts, path);
  int links = 0;
  for (;;) {
    if (parts.empty()) {
      // The path ends on a directory already walked into ("a/..", "l/").
      int fd = ::openat(here(), ".", flags, mode);
      return finish(fd >= 0 ? fd : -errno);
    }
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (levels.empty()) return finish(-EXDEV);
      ::close(levels.back().fd);
      levels.pop_back();
      if (!levels.empty() && levels.back().fd < 0) {
        if (int err = reopen(); err != 0) return finish(err);
      }
      continue;
    }
    const bool last = parts.empty();
    if (!last) {
      int fd = ::openat(here(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        levels.push_back({std::move(part), fd});
        if (levels.size() > kHeldDirs) {
          Level& above = levels[levels.size() - 1 - kHeldDirs];
          if (above.fd >= 0) ::close(above.fd);
          above.fd = -1;
        }
        continue;
      }
      if (errno != ENOTDIR) return finish(-errno);
    }
    struct stat st;
    bool isLink = (!last || followLast) &&
                  ::fstatat(here(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(st.st_mode);
    if (!isLink) {
      if (!last) return finish(-ENOTDIR);
      int fd = ::openat(here(), part.c_str(), flags | O_NOFOLLOW, mode);
      return finish(fd >= 0 ? fd : -errno);
    }
    if (noLinks || ++links > kMaxLinks) return finish(-ELOOP);
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(here(), part.c_str(), target, sizeof target);
    if (n < 0) return finish(-errno);
    if (static_cast<size_t>(n) == sizeof target) return finish(-ENAMETOOLONG);
    if (n == 0) return finish(-ENOENT);
    if (target[0] == '/') return finish(-EXDEV);
    pushComponents(parts, std::string_view(target, static_cast<size_t>(n)));
  }
}

// True when every name of `path` is a plain one: it is not absolute and
// has no "." or "..", and no empty name but after its last one.
bool isPlainRelative(std::string_view path) {
  const size_t namesEnd = path.find_last_not_of('/') + 1;
  size_t nameStart = 0;
  for (size_t i = 0; i <= namesEnd; ++i) {
    if (i < namesEnd && path[i] != '/') continue;
    const size_t n = i - nameStart;
    if (n == 0 || (n <= 2 && path[nameStart] == '.' && path[i - 1] == '.')) return false;
    nameStart = i + 1;
  }
  return true;
}

// openat2 is there until a call says otherwise.
std::atomic<bool> noOpenat2{false};

// The directories on the way to the last long path opened. An archive's
// next member mostly shares all but its last few names with the one
// before, so it is resolved from the deepest of them that is on its way:
// member after member from the root would cost the kernel a walk through
// every level each time.
//
// Only directories reached through no link at all are kept, each opened
// O_PATH beneath the one before (RESOLVE_NO_SYMLINKS): the directory of a
// path so reached stays that path's directory while nothing renames it,
// whatever is created or unlinked meanwhile. An extraction renames
// nothing. One that another process moves, beneath the root or out of it,
// is still used: resolution is as of when it was kept, as it is during one
// openat2 that races with a rename; the files then land only where that
// process could write.
//
// Locking: one mutex guards everything, held for the whole resolution.
class WayCache {
 public:
  // A link, or something odd, lies on the way to the path's directory, or
  // the kernel has no openat2: the caller resolves it from the start some
  // other way.
  static constexpr int kElsewhere = INT_MIN;

  // Opens `path` (longer than one call takes, plain and relative) beneath
  // `dirfd`: its directory from the deepest kept one on its way, through no
  // link, and then its last name with `flags` and `resolve` (null: plain
  // openat). Without openat2 the names on the way are opened one at a
  // time with O_NOFOLLOW, and the last by the walk. Returns the
  // descriptor, -errno, or kElsewhere.
  int open(int dirfd, std::string_view path, int flags, mode_t mode, const uint64_t* resolve) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool walking = noOpenat2.load(std::memory_order_relaxed);
    const size_t nameEnd = path.find_last_not_of('/') + 1;
    const size_t dirEnd = path.rfind('/', nameEnd - 1);
    if (dirEnd == std::string_view::npos || path.size() - dirEnd - 1 > kMaxPiece) {
      return -ENAMETOOLONG;  // a name longer than a call takes
    }
    if (!sameStart(dirfd)) return kElsewhere;
    // The deepest kept directory on the way; those deeper go.
    const size_t shorter = std::min(way_.size(), dirEnd);
    const size_t common = static_cast<size_t>(
        std::mismatch(way_.begin(), way_.begin() + static_cast<ptrdiff_t>(shorter), path.begin())
            .first -
        way_.begin());
    while (!marks_.empty()) {
      size_t end = marks_.back().end;
      if (end <= common && (end == dirEnd || path[end] == '/')) break;
      ::close(marks_.back().fd);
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
    char piece[PATH_MAX];
    int at = marks_.empty() ? dirfd : marks_.back().fd;
    while (pos < dirEnd) {
      size_t end;
      if (pos < denseFrom) {
        end = denseFrom - pos <= kMaxPiece ? denseFrom : path.rfind('/', pos + kMaxPiece);
        if (end == std::string_view::npos || end <= pos) return -ENAMETOOLONG;
      } else {
        end = std::min(path.find('/', pos), dirEnd);
      }
      copyPiece(piece, path.substr(pos, end - pos));
      int fd = walking
                   ? openOnce(at, piece, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, nullptr)
                   : openOnce(at, piece, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, &kWay);
      if (fd < 0) {
        thin();
        if (fd == -ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
        // ENOTDIR from a name opened alone may be a link.
        bool odd = fd == -ELOOP || fd == -EXDEV || fd == -ENOSYS || (walking && fd == -ENOTDIR);
        return odd ? kElsewhere : fd;
      }
      marks_.push_back({end, fd});
      way_.append(path.substr(way_.size(), end - way_.size()));
      at = fd;
      pos = end + 1;
    }
    thin();  // keeps the deepest, `at`
    copyPiece(piece, path.substr(dirEnd + 1));
    if (walking && resolve != nullptr) {
      return walkBeneath(at, piece, flags, mode, (*resolve & RESOLVE_NO_SYMLINKS) != 0);
    }
    return openOnce(at, piece, flags, mode, resolve);
  }

 private:
  // A kept directory: the one path[0, end) names.
  struct Mark {
    size_t end;
    int fd;
  };
  // The way to the directory each of the deepest names holds is kept; above
  // them only as many as make each stretch between two at most one call.
  static constexpr size_t kDenseMarks = 16;
  static_assert(kDenseMarks >= 1, "the deepest mark is never thinned");
  static constexpr size_t kMaxMarks = 64;
  static constexpr uint64_t kWay = RESOLVE_BENEATH | kNoLinks;

  // True when `dirfd` is the directory the kept ones lie beneath; else
  // drops them and starts over from it. The start is held open, so no other
  // directory can take its device and inode numbers.
  bool sameStart(int dirfd) {
    struct stat st;
    if (::fstatat(dirfd, "", &st, AT_EMPTY_PATH) != 0) return false;
    if (start_ >= 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
    for (const Mark& m : marks_) ::close(m.fd);
    marks_.clear();
    way_.clear();
    if (start_ >= 0) ::close(start_);
    start_ = ::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return start_ >= 0;
  }

  // Drops a kept directory above the deepest kDenseMarks where the ones
  // around it are at most one call apart, then the shallowest beyond
  // kMaxMarks. The deepest stays.
  void thin() {
    if (marks_.size() <= kDenseMarks) return;
    const size_t dense = marks_.size() - kDenseMarks;
    size_t kept = 0;
    for (size_t i = 0; i < marks_.size(); ++i) {
      if (i < dense) {
        size_t from = kept == 0 ? 0 : marks_[kept - 1].end + 1;
        if (marks_[i + 1].end - from <= kMaxPiece) {
          ::close(marks_[i].fd);
          continue;
        }
      }
      marks_[kept++] = marks_[i];
    }
    marks_.resize(kept);
    if (marks_.size() > kMaxMarks) {
      size_t drop = marks_.size() - kMaxMarks;
      for (size_t i = 0; i < drop; ++i) ::close(marks_[i].fd);
      marks_.erase(marks_.begin(), marks_.begin() + static_cast<ptrdiff_t>(drop));
    }
  }

  std::mutex mu_;
  int start_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string way_;  // the path of the deepest kept directory
  std::vector<Mark> marks_;
};

WayCache& wayCache() {
  static WayCache cache;
  return cache;
}

// openOnce for a path of any length: one call when it fits, else through
// the kept directories where its way is plain, else in pieces. *climbed as
// for openInPieces. Without openat2, only plain openat (null `resolve`)
// goes on this way.
int openAnyLength(int dirfd, const char* path, int flags, mode_t mode, const uint64_t* resolve,
                  bool* climbed) {
  std::string_view p(path);
  if (p.size() <= kMaxPiece) return openOnce(dirfd, path, flags, mode, resolve);
  if ((resolve == nullptr || !noOpenat2.load(std::memory_order_relaxed)) && isPlainRelative(p)) {
    int fd = wayCache().open(dirfd, p, flags, mode, resolve);
    if (fd != WayCache::kElsewhere) {
      // The last name was resolved beneath its own directory.
      if (fd == -EXDEV && climbed != nullptr) *climbed = true;
      return fd;
    }
  }
  return openInPieces(dirfd, path, flags, mode, resolve, climbed);
}

}  // namespace

int openBeneathByWalk(int dirfd, const char* path, int flags, mode_t mode) {
  return walkBeneath(dirfd, path, flags, mode, false);
}

int openBeneath(int dirfd, const char* path, int flags, mode_t mode, bool beneath) {
  if (!beneath) return openAnyLength(dirfd, path, flags, mode, nullptr, nullptr);
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    bool climbed = false;
    int fd = openAnyLength(dirfd, path, flags, mode, &kBeneath, &climbed);
    // A refusal beneath a piece's own start may be a link that climbs above
    // it yet stays beneath `dirfd`: the walk, which knows every level,
    // decides.
    if (climbed) return openBeneathByWalk(dirfd, path, flags, mode);
    if (fd != -ENOSYS) return fd;
    // Learnt once: a kernel without openat2 does not grow one mid-run.
    noOpenat2.store(true, std::memory_order_relaxed);
  }
  // The walk, from the deepest kept directory on a long path's way where it
  // is plain; from the start where its last name climbs above that one.
  if (std::string_view p(path); p.size() > kMaxPiece && isPlainRelative(p)) {
    int fd = wayCache().open(dirfd, p, flags, mode, &kBeneath);
    if (fd != WayCache::kElsewhere && fd != -EXDEV) return fd;
  }
  return openBeneathByWalk(dirfd, path, flags, mode);
}

int openWithoutLinks(int dirfd, const char* path, int flags, bool beneath) {
  const uint64_t resolve = kNoLinks | (beneath ? RESOLVE_BENEATH : 0);
  bool climbed = false;
  int fd = openAnyLength(dirfd, path, flags, 0, &resolve, &climbed);
  // Without links only a ".." in the path climbs; the walk follows none.
  if (climbed) return walkBeneath(dirfd, path, flags, 0, true);
  return fd;
}

size_t openLongestPrefix(int dirfd, std::string_view path, int flags, bool beneath, int* fd) {
  // Where each leading part ends: at each name's end.
  std::vector<size_t> ends;
  for (size_t i = 1; i <= path.size(); ++i) {
    if ((i == path.size() || path[i] == '/') && path[i - 1] != '/') ends.push_back(i);
  }
  auto opens = [&](size_t parts) {
    return openBeneath(dirfd, std::string(path.substr(0, ends[parts - 1])).c_str(), flags, 0,
                       beneath);
  };
  // Parts [1, lo] open (lo == 0: none known to), [hi, ...) do not. Steps
  // back from the end that double, then halving between: a few calls when
  // only the last names are missing, and few however deep the path.
  size_t lo = 0;
  size_t hi = ends.size() + 1;
  int best = -1;
  for (size_t step = 1; hi > 1; step *= 2) {
    size_t parts = hi > step ? hi - step : 1;
    int got = opens(parts);
    if (got >= 0) {
      lo = parts;
      best = got;
      break;
    }
    hi = parts;
  }
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    int got = opens(mid);
    if (got >= 0) {
      if (best >= 0) ::close(best);
      lo = mid;
      best = got;
    } else {
      hi = mid;
    }
  }
  *fd = best;
  return lo == 0 ? 0 : ends[lo - 1];
}

}  // namespace cairn
