#include "tar/final_path.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/path.h"

namespace cairn {
namespace {

// A link in /proc stands for a file the process has open: that file is
// written in place, as the one the caller handed over.
bool onProc(const std::string& link) {
  struct statfs fs;
  return ::statfs(directoryOf(link).c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

std::optional<FinalPath> finalPath(std::string path) {
  constexpr int kMaxLinks = 40;  // as the kernel allows
  for (int links = 0; links <= kMaxLinks; ++links) {
    FinalPath f;
    if (::lstat(path.c_str(), &f.st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      f.path = std::move(path);
      return f;
    }
    if (!S_ISLNK(f.st.st_mode)) {
      f.exists = true;
      f.path = std::move(path);
      return f;
    }
    if (onProc(path)) return std::nullopt;
    std::string target(f.st.st_size > 0 ? static_cast<size_t>(f.st.st_size) + 1 : 256, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    DirAndBase at = splitDirBase(path);
    if (target.front() == '/' || !at.hasDir) {
      path = std::move(target);
    } else {
      path = std::string(at.dir) + "/" + target;
    }
  }
  return std::nullopt;
}

}  // namespace cairn
