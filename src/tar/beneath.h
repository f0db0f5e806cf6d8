// Opening paths so that their resolution never leaves a starting directory,
// even through symbolic links that already exist on the way.
#pragma once

#include <sys/types.h>

namespace cairn {

// openat(dirfd, path, flags, mode), except that when `beneath` is set every
// step of the resolution, symbolic links included, must stay beneath
// `dirfd`: a link that leads out (or any absolute one) fails with EXDEV.
// Uses openat2 with RESOLVE_BENEATH, or openBeneathByWalk on a kernel
// without it. Returns the descriptor, or -errno.
int openBeneath(int dirfd, const char* path, int flags, mode_t mode, bool beneath);

// The same effect, one component at a time: each directory on the way is
// opened without following links, and a link met there is read and its
// target walked in its place. ".." steps back to the directory it came
// from and fails with EXDEV above `dirfd`. The last component is followed
// unless `flags` hold O_NOFOLLOW or O_CREAT|O_EXCL. Returns the descriptor,
// or -errno.
int openBeneathByWalk(int dirfd, const char* path, int flags, mode_t mode);

// openat2 of `path` beneath `dirfd` (only when `beneath`) through no
// symbolic link at all. Returns the descriptor, or -errno: -ELOOP when a
// link is on the way, -ENOSYS where the kernel has no openat2.
int openWithoutLinks(int dirfd, const char* path, int flags, bool beneath);

}  // namespace cairn
