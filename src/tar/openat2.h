// One open by the kernel's openat2, which can refuse to resolve a path
// outside a directory or through a link, and what one call takes.
#pragma once

#include <linux/openat2.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace cairn {

// The longest path one call takes: PATH_MAX counts the terminating NUL.
inline constexpr size_t kMaxPiece = PATH_MAX - 1;

// Resolution through no symbolic link, /proc's included.
inline constexpr uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// openat2(dirfd, path) with `flags`, `mode` (only with O_CREAT) and
// `*resolve`, or plain openat when `resolve` is null. Tried again when a
// rename elsewhere made the kernel unsure that a ".." stayed beneath.
// Fails with the call's errno: ENOSYS where the kernel has no openat2.
Result<UniqueFd> openOnce(int dirfd, const char* path, int flags, mode_t mode,
                          const uint64_t* resolve);

// openOnce of `piece`, at most kMaxPiece bytes and not NUL-terminated.
Result<UniqueFd> openPiece(int dirfd, std::string_view piece, int flags, mode_t mode,
                           const uint64_t* resolve);

// False once a call has met a kernel without openat2 (setNoOpenat2): it
// does not grow one mid-run. Any thread may ask and tell.
bool haveOpenat2();
void setNoOpenat2();

}  // namespace cairn
