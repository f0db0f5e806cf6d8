#include "tar/openat2.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace cairn {
namespace {

// Lookups retried when a concurrent rename made the kernel unsure.
constexpr int kRaceAttempts = 8;

// openat2 is there until a call says otherwise.
std::atomic<bool> noOpenat2{false};

}  // namespace

Result<UniqueFd> openOnce(int dirfd, const char* path, int flags, mode_t mode,
                          const uint64_t* resolve) {
  if (resolve == nullptr) {
    int fd = ::openat(dirfd, path, flags, mode);
    if (fd < 0) return failWith(sysError("open", path, errno));
    return UniqueFd(fd);
  }
  struct open_how how = {};
  how.flags = static_cast<__u64>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = *resolve;
  // EAGAIN: a rename elsewhere raced with a ".." in the lookup, and the
  // kernel could not prove it stayed beneath; trying again is its advice.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EAGAIN || attempt == kRaceAttempts) {
      return failWith(sysError("open", path, errno));
    }
  }
}

Result<UniqueFd> openPiece(int dirfd, std::string_view piece, int flags, mode_t mode,
                           const uint64_t* resolve) {
  char path[PATH_MAX];
  std::memcpy(path, piece.data(), piece.size());
  path[piece.size()] = '\0';
  return openOnce(dirfd, path, flags, mode, resolve);
}

bool haveOpenat2() { return !noOpenat2.load(std::memory_order_relaxed); }

void setNoOpenat2() { noOpenat2.store(true, std::memory_order_relaxed); }

}  // namespace cairn
