/*
 * Walks down `path` one name at a time, holding a descriptor of the directory reached, so that
 * each mkdirat resolves a single name. openLongestPrefix picks the start; each turn then makes a
 * level, or reopens one already there, and moves `at` to it. `release` closes `at` except when it
 * is the caller's `dirfd`.
 */
#include "tar/makedirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tar/beneath.h"

namespace cairn {

MakeDirsFailure makeMissingDirectories(int dirfd, std::string_view path, mode_t mode, bool beneath,
                                       const std::function<void(const struct stat&)>& made) {
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // The deepest ancestor there, and the first name after it.
  size_t slash = path.rfind('/');
  int at = -1;
  size_t start = 0;
  if (slash != std::string_view::npos) {
    start = openLongestPrefix(dirfd, path.substr(0, slash), kDir, beneath, &at);
    // Steps over the '/' after the prefix: with "a" open out of "a/b/c", 1 becomes 2, where "b"
    // starts.
    if (start > 0) ++start;
  }
  if (at < 0) at = dirfd;
  auto release = [&at, dirfd] {
    if (at != dirfd) ::close(at);
  };
  // `err` is taken by value, so errno is read before the close in release() can change it.
  auto fail = [&release](std::string_view op, int err, size_t end) {
    release();
    return MakeDirsFailure{op, err, end};
  };
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(start, end - start));
    const bool last = end == path.size();
    int next = -1;
    if (::mkdirat(at, name.c_str(), mode) == 0) {
      struct stat st;
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("lstat", errno, end);
      }
      made(st);
      if (!last) {
        next = ::openat(at, name.c_str(), kDir | O_NOFOLLOW);
        if (next < 0) return fail("mkdir", errno, end);
      }
    } else if (errno == EEXIST) {
      // Made meanwhile, or a link: resolved from the start, as any path is.
      next = openBeneath(dirfd, std::string(path.substr(0, end)).c_str(), kDir, 0, beneath);
      // Failures other than these two are reported as mkdirat's own EEXIST.
      if (next < 0) return fail("mkdir", next == -ENOTDIR || next == -EXDEV ? -next : EEXIST, end);
      if (last) ::close(next);
    } else {
      return fail("mkdir", errno, end);
    }
    release();
    if (last) return {};
    at = next;
    start = end + 1;
  }
}

}  // namespace cairn
