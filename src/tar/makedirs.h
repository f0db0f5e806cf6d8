// Making the directories missing on a path beneath a starting directory,
// level by level from the deepest one there: the work grows with the
// number of levels made, not with their number times the path's length.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cairn {

// The reason to give when a name is taken and opening it as a directory
// failed with `err`: what is there is no directory to enter (EEXIST),
// unless it is a file or a link to one (ENOTDIR), a link leading out
// (EXDEV), or the system ran out of descriptors or memory, said as it is.
int takenNameError(int err);

// Makes `path` (relative to `dirfd`, its names separated by single '/')
// and its missing ancestors, each with `mode`, the umask applying. The
// deepest ancestor there is found with openLongestPrefix; each one after is
// made with mkdirat in the one before, then opened through no link to go
// on. A name taken meanwhile will do if openBeneath opens it as a
// directory; otherwise the reason is takenNameError's. `made` gets the
// status of each directory made.
//
// Fails with the call that failed, "mkdir DIR: REASON" or "lstat DIR:
// REASON", its errno kept (Error::errnum); DIR is path[0, *failedAt), the
// directory it concerns, as `shown` words it for messages.
Error makeMissingDirectories(int dirfd, std::string_view path, mode_t mode, bool beneath,
                             const std::function<void(const struct stat&)>& made,
                             const std::function<std::string(std::string_view)>& shown,
                             size_t* failedAt);

}  // namespace cairn
