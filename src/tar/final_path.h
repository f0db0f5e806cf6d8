// Where the archive's name leads once the symbolic links at its end are
// followed: the file a temporary is to replace, and the directory it is
// made in.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace cairn {

// The path a name leads to, and that path's status when something other
// than a link is there.
struct FinalPath {
  std::string path;
  bool exists = false;
  struct stat st {};
};

// The links at the end of `path` followed, as the kernel would (at most 40).
// nullopt where that cannot be told: a loop, a component that is not a
// directory, or a link in /proc (/proc/self/fd/1, which /dev/stdout names),
// which stands for a file the process has open, not for the path its text
// shows.
std::optional<FinalPath> finalPath(std::string path);

}  // namespace cairn
