// Opening paths so that their resolution never leaves a starting directory,
// even through symbolic links that already exist on the way.
//
// A path may be of any length. One longer than the kernel takes in a call
// (PATH_MAX) is resolved in pieces, each beneath the directory the one
// before reached, so every step still stays beneath the start. Each call
// resolves its path from the start, the whole way: no directory is kept
// open from one call to the next, since one that another process moved
// meanwhile, out of the start or elsewhere, would no longer be where its
// path says, and the kernel offers no cheaper way to learn that than to
// resolve the path again. So a call costs time that grows with the depth
// (bench/README.md).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace cairn {

// openat(dirfd, path, flags, mode), except that when `beneath` is set every
// step of the resolution, symbolic links included, must stay beneath
// `dirfd`: a link that leads out (or any absolute one) fails with EXDEV.
// Uses openat2 with RESOLVE_BENEATH, or openBeneathByWalk on a kernel
// without it. A path shorter than PATH_MAX takes one call. In a longer
// one, a link whose target climbs above the piece it lies in fails with
// EXDEV though it may stay beneath `dirfd`; the walk then decides, exactly,
// from `dirfd`, as it does where renames elsewhere leave the kernel unsure
// (EAGAIN) of a ".." on the way. Fails with the open's errno kept
// (Error::errnum), for callers to word their own message.
Result<UniqueFd> openBeneath(int dirfd, const char* path, int flags, mode_t mode, bool beneath);

// The same effect, one component at a time: each directory on the way is
// opened without following links, and a link met there is read and its
// target walked in its place. ".." steps back to the directory it came
// from and fails with EXDEV above `dirfd`. The last component is followed
// unless `flags` hold O_NOFOLLOW or O_CREAT|O_EXCL. The directories on the
// way are held open up to what setWalkDescriptors allows, whatever the
// depth: one that ".." climbs back to beyond them is opened again by name
// from `dirfd`, through no link. Out of descriptors (EMFILE, ENFILE), the
// walk lets go of all but the level it is at and tries again. Fails as
// openBeneath does.
Result<UniqueFd> openBeneathByWalk(int dirfd, const char* path, int flags, mode_t mode);

// At most `n` descriptors (2 to 65; 65 until set) held at once by each
// walk, the one it opens included: what a thread may spend beyond its own.
// Every other call here holds at most two at once, a piece's directory and
// what it opens.
void setWalkDescriptors(size_t n);

// openat2 of `path` beneath `dirfd` (only when `beneath`) through no
// symbolic link at all. Fails as openBeneath does: ELOOP when a link is on
// the way, ENOSYS where the kernel has no openat2.
Result<UniqueFd> openWithoutLinks(int dirfd, const char* path, int flags, bool beneath);

// The longest leading part of a path that opens, and that part opened.
struct OpenedPrefix {
  size_t length = 0;  // 0: not even the first name opens
  UniqueFd fd;        // valid when length > 0
};

// The longest leading part of `path` that ends at the end of a name (all
// of `path` included) and that openBeneath opens with `flags`. Found in a
// number of calls that grows with the logarithm of the depth: when one part
// fails to open, every longer one does too, as its resolution passes
// through the shorter one's end.
OpenedPrefix openLongestPrefix(int dirfd, std::string_view path, int flags, bool beneath);

}  // namespace cairn
