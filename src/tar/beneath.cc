#include "tar/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace cairn {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// Lookups retried when a concurrent rename made the kernel unsure.
constexpr int kRaceAttempts = 8;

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

}  // namespace

int openBeneathByWalk(int dirfd, const char* path, int flags, mode_t mode) {
  if (path[0] == '\0') return -ENOENT;
  if (path[0] == '/') return -EXDEV;
  const bool followLast =
      (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  // The directories walked into; the first is the caller's and stays open.
  std::vector<int> dirs{dirfd};
  auto finish = [&dirs](int result) {
    for (size_t i = 1; i < dirs.size(); ++i) ::close(dirs[i]);
    return result;
  };
  std::deque<std::string> parts;
  pushComponents(parts, path);
  int links = 0;
  for (;;) {
    if (parts.empty()) {
      // The path ends on a directory already walked into ("a/..", "l/").
      int fd = ::openat(dirs.back(), ".", flags, mode);
      return finish(fd >= 0 ? fd : -errno);
    }
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (dirs.size() == 1) return finish(-EXDEV);
      ::close(dirs.back());
      dirs.pop_back();
      continue;
    }
    const bool last = parts.empty();
    if (!last) {
      int fd = ::openat(dirs.back(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        dirs.push_back(fd);
        continue;
      }
      if (errno != ENOTDIR) return finish(-errno);
    }
    struct stat st;
    bool isLink = (!last || followLast) &&
                  ::fstatat(dirs.back(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISLNK(st.st_mode);
    if (!isLink) {
      if (!last) return finish(-ENOTDIR);
      int fd = ::openat(dirs.back(), part.c_str(), flags | O_NOFOLLOW, mode);
      return finish(fd >= 0 ? fd : -errno);
    }
    if (++links > kMaxLinks) return finish(-ELOOP);
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(dirs.back(), part.c_str(), target, sizeof target);
    if (n < 0) return finish(-errno);
    if (static_cast<size_t>(n) == sizeof target) return finish(-ENAMETOOLONG);
    if (n == 0) return finish(-ENOENT);
    if (target[0] == '/') return finish(-EXDEV);
    pushComponents(parts, std::string_view(target, static_cast<size_t>(n)));
  }
}

int openBeneath(int dirfd, const char* path, int flags, mode_t mode, bool beneath) {
  if (!beneath) {
    int fd = ::openat(dirfd, path, flags, mode);
    return fd >= 0 ? fd : -errno;
  }
  // Learnt once: a kernel without openat2 does not grow one mid-run.
  static bool noOpenat2 = false;
  if (!noOpenat2) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced with a ".." in the lookup, and the
    // kernel could not prove it stayed beneath; trying again is its advice.
    for (int attempt = 0;; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != EAGAIN || attempt == kRaceAttempts) break;
    }
    if (errno != ENOSYS) return -errno;
    noOpenat2 = true;
  }
  return openBeneathByWalk(dirfd, path, flags, mode);
}

int openWithoutLinks(int dirfd, const char* path, int flags, bool beneath) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -errno;
}

}  // namespace cairn
