// The directories kept open on the way to the last long path opened, so
// that the next one resolves from the deepest of them on its way: an
// archive's next member mostly shares all but its last few names with the
// one before, and member after member from the root would cost the kernel
// a walk through every level each time.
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
// Locking: one mutex guards everything, held for the whole resolution, the
// open of the last name included, since that opens in a kept directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/mutex.h"

namespace cairn {

class WayCache {
 public:
  // Opens the last name of a path in the directory `at` the cache keeps.
  // Called with the cache held: it must not use the cache itself.
  using OpenName = std::function<Result<UniqueFd>(int at, const char* name)>;

  WayCache() = default;
  WayCache(const WayCache&) = delete;
  WayCache& operator=(const WayCache&) = delete;

  // Opens `path` (longer than one call takes, plain and relative) beneath
  // `dirfd`: its directory from the deepest kept one on its way, through no
  // link, and then its last name by `openName`. With `walking` (a kernel
  // without openat2) the names on the way are opened one at a time with
  // O_NOFOLLOW. Returns the descriptor or the error; no descriptor when a
  // link, or something odd, lies on the way to the path's directory, or the
  // kernel has no openat2: the caller resolves it from the start some other
  // way.
  Result<UniqueFd> open(int dirfd, std::string_view path, bool walking, const OpenName& openName)
      CAIRN_EXCLUDES(mu_);

  // The descriptors it holds between calls, which count against the
  // process's limit: at most kMaxMarks + 1, the kept directories and their
  // start. A call holds one more for each piece of a new way until it
  // thins them.
  size_t descriptors() const CAIRN_EXCLUDES(mu_);

 private:
  // A kept directory: the one path[0, end) names.
  struct Mark {
    size_t end = 0;
    UniqueFd fd;
  };
  // The way to the directory each of the deepest names holds is kept; above
  // them only as many as make each stretch between two at most one call.
  static constexpr size_t kDenseMarks = 16;
  static_assert(kDenseMarks >= 1, "the deepest mark is never thinned");
  static constexpr size_t kMaxMarks = 64;

  bool sameStart(int dirfd) CAIRN_REQUIRES(mu_);
  void thin() CAIRN_REQUIRES(mu_);

  mutable Mutex mu_;
  // The directory the kept ones lie beneath, held open so that no other
  // can take its device and inode numbers.
  UniqueFd start_ CAIRN_GUARDED_BY(mu_);
  dev_t dev_ CAIRN_GUARDED_BY(mu_) = 0;
  ino_t ino_ CAIRN_GUARDED_BY(mu_) = 0;
  std::string way_ CAIRN_GUARDED_BY(mu_);  // the path of the deepest kept directory
  std::vector<Mark> marks_ CAIRN_GUARDED_BY(mu_);
};

// The one cache of the process, shared by every thread's long paths.
WayCache& wayCache();

}  // namespace cairn
