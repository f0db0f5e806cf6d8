#include "tar/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tar/openat2.h"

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

// Directories a walk may hold open on its way (setWalkDescriptors).
std::atomic<size_t> heldDirs{kHeldDirs};

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// openBeneathByWalk; with `noLinks`, a link that would be followed fails
// the walk with ELOOP instead, as RESOLVE_NO_SYMLINKS does.
Result<UniqueFd> walkBeneath(int dirfd, const char* path, int flags, mode_t mode, bool noLinks) {
  if (path[0] == '\0') return openFailure(path, ENOENT);
  if (path[0] == '/') return openFailure(path, EXDEV);
  const bool followLast =
      (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  // The directories walked into below `dirfd`, each by the name it was
  // entered by. The deepest `hold` are open, the rest not.
  struct Level {
    std::string name;
    UniqueFd fd;
  };
  std::vector<Level> levels;
  size_t hold = std::max<size_t>(heldDirs.load(std::memory_order_relaxed), 1);
  auto here = [&levels, dirfd] { return levels.empty() ? dirfd : levels.back().fd.get(); };
  // Out of descriptors: keeps only the level the walk is at, and says
  // whether that frees any for another try.
  auto letGo = [&levels, &hold](int err) {
    if (!outOfDescriptors(err) || hold == 1) return false;
    hold = 1;
    for (size_t i = 0; i + 1 < levels.size(); ++i) levels[i].fd.reset();
    return true;
  };
  // Opens the levels again from `dirfd`, by their names and without
  // following links, which keeps them beneath it; the deepest `hold` stay
  // open.
  auto reopen = [&levels, &hold, &letGo, dirfd, path]() -> Error {
    for (;;) {
      UniqueFd passed;  // the level just opened, when it is not one to keep
      int at = dirfd;
      int err = 0;
      for (size_t i = 0; i < levels.size(); ++i) {
        int fd =
            ::openat(at, levels[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          err = errno;
          break;
        }
        if (i + hold >= levels.size()) {
          levels[i].fd.reset(fd);
          passed.reset();
        } else {
          passed.reset(fd);
        }
        at = fd;
      }
      if (err == 0) return Error();
      if (!letGo(err)) return sysError("open", path, err);
    }
  };
  // openat from the level the walk is at, tried again with only that level
  // held when the descriptors ran out; -1 with errno set on a failure.
  auto openHere = [&](const char* name, int how, mode_t m) {
    for (;;) {
      int fd = ::openat(here(), name, how, m);
      if (fd >= 0 || !letGo(errno)) return fd;
    }
  };
  std::deque<std::string> parts;
  pushComponents(parts, path);
  int links = 0;
  for (;;) {
    if (parts.empty()) {
      // The path ends on a directory already walked into ("a/..", "l/").
      return opened(openHere(".", flags, mode), path);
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
      int fd = openHere(part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (fd >= 0) {
        levels.push_back({std::move(part), UniqueFd(fd)});
        if (levels.size() > hold) levels[levels.size() - 1 - hold].fd.reset();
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
      return opened(openHere(part.c_str(), flags | O_NOFOLLOW, mode), path);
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

}  // namespace

Result<UniqueFd> openBeneathByWalk(int dirfd, const char* path, int flags, mode_t mode) {
  return walkBeneath(dirfd, path, flags, mode, false);
}

void setWalkDescriptors(size_t n) {
  heldDirs.store(std::clamp<size_t>(n, 2, kHeldDirs + 1) - 1, std::memory_order_relaxed);
}

Result<UniqueFd> openBeneath(int dirfd, const char* path, int flags, mode_t mode, bool beneath) {
  if (!beneath) return openInPieces(dirfd, path, flags, mode, nullptr, nullptr);
  if (haveOpenat2()) {
    bool climbed = false;
    Result<UniqueFd> fd = openInPieces(dirfd, path, flags, mode, &kBeneath, &climbed);
    // A refusal beneath a piece's own start may be a link that climbs above
    // it yet stays beneath `dirfd`: the walk, which knows every level,
    // decides. So it does where renames elsewhere kept the kernel unsure
    // of a ".." try after try, as they may in a long lookup on a busy
    // system.
    if (climbed || errnoOf(fd) == EAGAIN) return openBeneathByWalk(dirfd, path, flags, mode);
    if (errnoOf(fd) != ENOSYS) return fd;
    setNoOpenat2();
  }
  return openBeneathByWalk(dirfd, path, flags, mode);
}

Result<UniqueFd> openWithoutLinks(int dirfd, const char* path, int flags, bool beneath) {
  const uint64_t resolve = kNoLinks | (beneath ? RESOLVE_BENEATH : 0);
  bool climbed = false;
  Result<UniqueFd> fd = openInPieces(dirfd, path, flags, 0, &resolve, &climbed);
  // Without links only a ".." in the path climbs; the walk follows none.
  if (climbed || errnoOf(fd) == EAGAIN) return walkBeneath(dirfd, path, flags, 0, true);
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
