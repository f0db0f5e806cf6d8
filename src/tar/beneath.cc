#include "tar/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tar/openat2.h"
#include "tar/way_cache.h"

namespace cairn {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// Directories the walk holds open on its way down. Deeper trees would need
// a descriptor per level; those above the held ones are opened again by
// name, from the start, when ".." climbs back to them.
constexpr size_t kHeldDirs = 64;

constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

// The open's failure: errnum, worded for `path`.
std::unexpected<Error> openFailure(std::string_view path, int errnum) {
  return failWith(sysError("open", path, errnum));
}

// `fd`, just returned by a call on `path`, as a result; errno tells why
// when it is -1.
Result<UniqueFd> opened(int fd, std::string_view path) {
  if (fd < 0) return openFailure(path, errno);
  return UniqueFd(fd);
}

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

// openOnce for a path of any length. One too long for a call is cut at
// '/' into pieces that fit; each but the last is opened as a directory
// from the one before, with the same `resolve`, and the last with `flags`.
// So RESOLVE_BENEATH holds for each piece beneath the directory it starts
// from, which lies beneath `dirfd`: never looser than one call, but
// stricter where a link in a piece climbs above that piece's start. Such
// an EXDEV, from a piece after the first, sets *climbed, so the caller can
// decide it exactly.
Result<UniqueFd> openInPieces(int dirfd, const char* path, int flags, mode_t mode,
                              const uint64_t* resolve, bool* climbed) {
  std::string_view whole(path);
  if (whole.size() <= kMaxPiece) return openOnce(dirfd, path, flags, mode, resolve);
  // A name of the last piece ends here: trailing slashes stay with it.
  const size_t lastName = whole.find_last_not_of('/');
  UniqueFd reached;  // the directory the pieces so far lead to; none at first
  for (size_t start = 0, index = 0;; ++index) {
    std::string_view now;
    size_t next = whole.size();
    if (whole.size() - start <= kMaxPiece) {
      now = whole.substr(start);
    } else {
      // The last slash that ends a piece short enough, before the last name.
      size_t cut = whole.rfind('/', std::min(start + kMaxPiece, lastName));
      if (cut == std::string_view::npos || cut < start) {
        return openFailure(whole.substr(start), ENAMETOOLONG);  // one name longer than a call takes
      }
      size_t end = cut;
      while (end > start && whole[end - 1] == '/') --end;
      // Only an absolute path's leading slashes leave nothing: its root.
      now = end > start ? whole.substr(start, end - start) : std::string_view("/");
      next = std::min(whole.find_first_not_of('/', cut), whole.size());
    }
    const bool last = next == whole.size();
    const int at = reached.valid() ? reached.get() : dirfd;
    Result<UniqueFd> fd = last ? openPiece(at, now, flags, mode, resolve)
                               : openPiece(at, now, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, resolve);
    if (errnoOf(fd) == EXDEV && index > 0 && climbed != nullptr) *climbed = true;
    if (!fd || last) return fd;
    reached = std::move(*fd);
    start = next;
  }
}

// openBeneathByWalk; with `noLinks`, a link that would be followed fails
// the walk with ELOOP instead, as RESOLVE_NO_SYMLINKS does.
Result<UniqueFd> walkBeneath(int dirfd, const char* path, int flags, mode_t mode, bool noLinks) {
  if (path[0] == '\0') return openFailure(path, ENOENT);
  if (path[0] == '/') return openFailure(path, EXDEV);
  const bool followLast =
      (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  // The directories walked into below `dirfd`, each by the name it was
  // entered by. The deepest kHeldDirs are open, the rest not.
  struct Level {
    std::string name;
    UniqueFd fd;
  };
  std::vector<Level> levels;
  auto here = [&levels, dirfd] { return levels.empty() ? dirfd : levels.back().fd.get(); };
  // Opens the levels again from `dirfd`, by their names and without
  // following links, which keeps them beneath it; the deepest kHeldDirs
  // stay open.
  auto reopen = [&levels, dirfd, path]() -> Error {
    UniqueFd passed;  // the level just opened, when it is not one to keep
    int at = dirfd;
    for (size_t i = 0; i < levels.size(); ++i) {
      int fd = ::openat(at, levels[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return sysError("open", path, errno);
      if (i + kHeldDirs >= levels.size()) {
        levels[i].fd.reset(fd);
        passed.reset();
      } else {
        passed.reset(fd);
      }
      at = fd;
    }
    return Error();
  };
  std::deque<std::string> parts;
  pushComponents(parts, path);
  int links = 0;
  for (;;) {
    if (parts.empty()) {
      // The path ends on a directory already walked into ("a/..", "l/").
      return opened(::openat(here(), ".", flags, mode), path);
    }
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (levels.empty()) return openFailure(path, EXDEV);
      levels.pop_back();
      if (!levels.empty() && !levels.back().fd.valid()) {
        if (Error e = reopen(); e.failed()) return failWith(std::move(e));
      }
      continue;
    }
    const bool last = parts.empty();
    if (!last) {
      int fd = ::openat(here(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        levels.push_back({std::move(part), UniqueFd(fd)});
        if (levels.size() > kHeldDirs) levels[levels.size() - 1 - kHeldDirs].fd.reset();
        continue;
      }
      if (errno != ENOTDIR) return openFailure(path, errno);
    }
    struct stat st;
    bool isLink = (!last || followLast) &&
                  ::fstatat(here(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(st.st_mode);
    if (!isLink) {
      if (!last) return openFailure(path, ENOTDIR);
      return opened(::openat(here(), part.c_str(), flags | O_NOFOLLOW, mode), path);
    }
    if (noLinks || ++links > kMaxLinks) return openFailure(path, ELOOP);
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(here(), part.c_str(), target, sizeof target);
    if (n < 0) return openFailure(path, errno);
    if (static_cast<size_t>(n) == sizeof target) return openFailure(path, ENAMETOOLONG);
    if (n == 0) return openFailure(path, ENOENT);
    if (target[0] == '/') return openFailure(path, EXDEV);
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

// `path` (longer than one call takes, plain and relative) opened from the
// directories kept on the way of the last long path (WayCache::open):
// with `resolve` at each step, or where the kernel has no openat2 a name
// at a time and its last name by the walk.
Result<UniqueFd> openFromKeptWay(int dirfd, std::string_view path, int flags, mode_t mode,
                                 const uint64_t* resolve) {
  const bool walking = !haveOpenat2();
  return wayCache().open(dirfd, path, walking, [=](int at, const char* name) {
    if (walking && resolve != nullptr) {
      return walkBeneath(at, name, flags, mode, (*resolve & RESOLVE_NO_SYMLINKS) != 0);
    }
    return openOnce(at, name, flags, mode, resolve);
  });
}

// openOnce for a path of any length: one call when it fits, else through
// the kept directories where its way is plain, else in pieces. *climbed as
// for openInPieces. Without openat2, only plain openat (null `resolve`)
// goes on this way.
Result<UniqueFd> openAnyLength(int dirfd, const char* path, int flags, mode_t mode,
                               const uint64_t* resolve, bool* climbed) {
  std::string_view p(path);
  if (p.size() <= kMaxPiece) return openOnce(dirfd, path, flags, mode, resolve);
  if ((resolve == nullptr || haveOpenat2()) && isPlainRelative(p)) {
    Result<UniqueFd> fd = openFromKeptWay(dirfd, p, flags, mode, resolve);
    if (!fd || fd->valid()) {
      // The last name was resolved beneath its own directory.
      if (errnoOf(fd) == EXDEV && climbed != nullptr) *climbed = true;
      return fd;
    }
  }
  return openInPieces(dirfd, path, flags, mode, resolve, climbed);
}

}  // namespace

Result<UniqueFd> openBeneathByWalk(int dirfd, const char* path, int flags, mode_t mode) {
  return walkBeneath(dirfd, path, flags, mode, false);
}

Result<UniqueFd> openBeneath(int dirfd, const char* path, int flags, mode_t mode, bool beneath) {
  if (!beneath) return openAnyLength(dirfd, path, flags, mode, nullptr, nullptr);
  if (haveOpenat2()) {
    bool climbed = false;
    Result<UniqueFd> fd = openAnyLength(dirfd, path, flags, mode, &kBeneath, &climbed);
    // A refusal beneath a piece's own start may be a link that climbs above
    // it yet stays beneath `dirfd`: the walk, which knows every level,
    // decides.
    if (climbed) return openBeneathByWalk(dirfd, path, flags, mode);
    if (errnoOf(fd) != ENOSYS) return fd;
    setNoOpenat2();
  }
  // The walk, from the deepest kept directory on a long path's way where it
  // is plain; from the start where its last name climbs above that one.
  if (std::string_view p(path); p.size() > kMaxPiece && isPlainRelative(p)) {
    Result<UniqueFd> fd = openFromKeptWay(dirfd, p, flags, mode, &kBeneath);
    if (fd ? fd->valid() : errnoOf(fd) != EXDEV) return fd;
  }
  return openBeneathByWalk(dirfd, path, flags, mode);
}

Result<UniqueFd> openWithoutLinks(int dirfd, const char* path, int flags, bool beneath) {
  const uint64_t resolve = kNoLinks | (beneath ? RESOLVE_BENEATH : 0);
  bool climbed = false;
  Result<UniqueFd> fd = openAnyLength(dirfd, path, flags, 0, &resolve, &climbed);
  // Without links only a ".." in the path climbs; the walk follows none.
  if (climbed) return walkBeneath(dirfd, path, flags, 0, true);
  return fd;
}

OpenedPrefix openLongestPrefix(int dirfd, std::string_view path, int flags, bool beneath) {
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
  UniqueFd best;
  for (size_t step = 1; hi > 1; step *= 2) {
    size_t parts = hi > step ? hi - step : 1;
    Result<UniqueFd> got = opens(parts);
    if (got) {
      lo = parts;
      best = std::move(*got);
      break;
    }
    hi = parts;
  }
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    Result<UniqueFd> got = opens(mid);
    if (got) {
      lo = mid;
      best = std::move(*got);
    } else {
      hi = mid;
    }
  }
  return {lo == 0 ? 0 : ends[lo - 1], std::move(best)};
}

}  // namespace cairn
