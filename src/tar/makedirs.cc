/*
 * Makes the missing levels of a path one name at a time, from a held descriptor that moves down a
 * level each round, so mkdirat looks up a single name however deep the path is. A name found taken
 * is accepted if it opens as a directory; otherwise its errno is translated for the message.
 */
#include "tar/makedirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "tar/beneath.h"
#include "util/fd.h"
#include "util/path.h"

namespace cairn {

// A dangling link, for example, opens with ENOENT, which would read oddly for a name mkdirat just
// called taken, so it becomes EEXIST.
int takenNameError(int err) {
  switch (err) {
    case ENOTDIR:
    case EXDEV:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return err;
    default:
      return EEXIST;
  }
}

// Unless the caller is privileged, `mode` less the umask must leave the owner write and search, or
// the level below cannot be made.
Error makeMissingDirectories(int dirfd, std::string_view path, mode_t mode, bool beneath,
                             const std::function<void(const struct stat&)>& made,
                             const std::function<std::string(std::string_view)>& shown,
                             size_t* failedAt) {
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // The deepest ancestor there, and the first name after it.
  DirAndBase parent = splitDirBase(path);
  UniqueFd held;  // the directory the next name is made in; none: `dirfd`
  size_t start = 0;
  if (parent.hasDir) {
    OpenedPrefix there = openLongestPrefix(dirfd, parent.dir, kDir, beneath);
    start = there.length;
    // Steps past the slash: for "a/b/c" with only "a" there, length 1 gives start 2, the "b".
    if (start > 0) ++start;
    held = std::move(there.fd);
  }
  auto fail = [&](std::string_view op, int err, size_t end) {
    *failedAt = end;
    return sysError(op, shown(path.substr(0, end)), err);
  };
  for (;;) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string name(path.substr(start, end - start));
    const bool last = end == path.size();
    const int at = held.valid() ? held.get() : dirfd;
    UniqueFd next;
    if (::mkdirat(at, name.c_str(), mode) == 0) {
      struct stat st;
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("lstat", errno, end);
      }
      // Told before the open below, so a directory made is reported even when entering it fails.
      made(st);
      if (!last) {
        next.reset(::openat(at, name.c_str(), kDir | O_NOFOLLOW));
        if (!next.valid()) return fail("mkdir", errno, end);
      }
    } else if (errno == EEXIST) {
      // Made meanwhile, or a link: resolved from the start, as any path is.
      Result<UniqueFd> there =
          openBeneath(dirfd, std::string(path.substr(0, end)).c_str(), kDir, 0, beneath);
      if (!there) {
        return fail("mkdir", takenNameError(errnoOf(there)), end);
      }
      next = std::move(*there);
    } else {
      return fail("mkdir", errno, end);
    }
    if (last) return Error();
    held = std::move(next);
    start = end + 1;
  }
}

}  // namespace cairn
