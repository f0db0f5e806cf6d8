#include "tar/archive_output.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace cairn {
namespace {

constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM};

// A temporary's name: '.', the final name (cut so the whole fits a
// directory entry) and random letters, so one left by a crash is hidden and
// still says whose it is.
constexpr size_t kBaseInTempName = 200;
constexpr size_t kTempNameMax = 1 + kBaseInTempName + 1 + 12;
constexpr int kTempNameAttempts = 100;

// The named temporary a stop signal must remove, for its handler, which can
// use only what is async-signal-safe: a directory descriptor that is -1
// when there is nothing to remove (a lock-free atomic) and a name in static
// storage, written before the descriptor is set.
struct PendingRemoval {
  std::atomic<int> dirFd{-1};
  char name[kTempNameMax + 1] = {};
};
PendingRemoval g_pending;
static_assert(std::atomic<int>::is_always_lock_free);

void removeAndReraise(int sig) {
  int dirFd = g_pending.dirFd.exchange(-1);
  if (dirFd >= 0) ::unlinkat(dirFd, g_pending.name, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

// A signal ignored when the process started (nohup) stays ignored.
void installStopHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa {};
  sa.sa_handler = removeAndReraise;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void setPending(int dirFd, const std::string& name) {
  std::memcpy(g_pending.name, name.c_str(), name.size() + 1);
  g_pending.dirFd.store(dirFd);
}

void clearPending() { g_pending.dirFd.store(-1); }

// Holds the stop signals on this thread while a temporary's name and the
// record of it change together.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

std::string tempNameFor(const std::string& base) {
  static unsigned counter = 0;
  unsigned char bits[6];
  if (::getrandom(bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 20) ^ ++counter;
    for (unsigned char& b : bits) {
      b = static_cast<unsigned char>(mix);
      mix >>= 8;
    }
  }
  std::string name = "." + base.substr(0, kBaseInTempName) + ".";
  for (unsigned char b : bits) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The archive opened by its name, truncated: a new file gets 0666 less the
// umask. What creation did before temporaries, and what it still does where
// none can be made.
Result<ArchiveOutput> openInPlace(const std::string& name) {
  ArchiveOutput out;
  out.name = name;
  out.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (out.fd < 0) return failWith(sysError("open", name, errno));
  struct stat st;
  if (::fstat(out.fd, &st) != 0) {
    int e = errno;
    closeFd(out.fd);
    return failWith(sysError("stat", name, e));
  }
  out.kind = S_ISREG(st.st_mode) ? ArchiveOutput::Kind::kInPlace : ArchiveOutput::Kind::kDirect;
  return out;
}

// The path a name leads to once the links at its end are followed, and that
// path's status when something other than a link is there. nullopt where
// that cannot be told (a loop, a component that is not a directory).
struct FinalPath {
  std::string path;
  bool exists = false;
  struct stat st {};
};

// The directory part of `path`: what comes before its last '/'.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A link in /proc (/proc/self/fd/1, which /dev/stdout names) stands for a
// file the process has open, not for the path its text shows: that file is
// written in place, as the one the caller handed over.
bool onProc(const std::string& link) {
  struct statfs fs;
  return ::statfs(directoryOf(link).c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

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
    size_t slash = path.rfind('/');
    if (target.front() == '/' || slash == std::string::npos) {
      path = std::move(target);
    } else {
      path = path.substr(0, slash + 1) + target;
    }
  }
  return std::nullopt;
}

// True when the file `base` in `dirFd` cannot be renamed over by this
// process though it may write it: a mount point of its own (a file bound
// into a container), or another's file in a sticky directory.
bool mustStayInPlace(int dirFd, const std::string& base, const struct stat& file) {
  struct statx sx;
  if (::statx(dirFd, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) return true;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return true;
  }
  struct stat dir;
  if (::fstat(dirFd, &dir) != 0) return true;
  if (dir.st_dev != file.st_dev) return true;
  uid_t me = ::geteuid();
  return (dir.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && dir.st_uid != me;
}

// Whether commit can link the unnamed temporary `fd` in: through its
// /proc/self/fd link, or as root by the descriptor alone.
bool canLinkUnnamed(int fd) {
  struct stat byFd, byProc;
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::fstat(fd, &byFd) == 0 && ::stat(proc.c_str(), &byProc) == 0 &&
      byFd.st_dev == byProc.st_dev && byFd.st_ino == byProc.st_ino) {
    return true;
  }
  return ::geteuid() == 0;
}

bool deniedHere(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The archive as a temporary beside the file it replaces (`old`, nullptr
// for a new one), or in place where none can be made there.
Result<ArchiveOutput> openReplacement(const std::string& name, const struct stat* old,
                                      const ArchiveOutputOptions& options) {
  std::optional<FinalPath> f = finalPath(name);
  // Changed since it was opened, or named through a link that does not
  // lead to it (/proc/self/fd of a deleted file): written where it is.
  if (!f || f->exists != (old != nullptr)) return openInPlace(name);
  if (old &&
      (!S_ISREG(f->st.st_mode) || f->st.st_dev != old->st_dev || f->st.st_ino != old->st_ino)) {
    return openInPlace(name);
  }
  ArchiveOutput out;
  out.name = name;
  std::string dir = directoryOf(f->path);
  out.base = f->path.substr(f->path.rfind('/') + 1);  // npos + 1: all of it
  if (out.base.empty() || out.base == "." || out.base == "..") return openInPlace(name);
  out.dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dirFd < 0) return openInPlace(name);  // which says why
  if (old && mustStayInPlace(out.dirFd, out.base, *old)) {
    closeFd(out.dirFd);
    return openInPlace(name);
  }
  if (old) {
    out.replacing = true;
    out.mode = old->st_mode & 07777;
    out.uid = old->st_uid;
    out.gid = old->st_gid;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    out.mode = 0666 & ~mask;
  }
  installStopHandlers();

  // Readable and writable by this user alone until commit sets its bits.
  constexpr mode_t kTempMode = 0600;
  if (options.unnamedTemporary) {
    out.fd = ::openat(out.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kTempMode);
    if (out.fd >= 0) {
      if (canLinkUnnamed(out.fd)) {
        out.kind = ArchiveOutput::Kind::kUnnamed;
        return out;
      }
      closeFd(out.fd);
    } else if (deniedHere(errno)) {
      closeFd(out.dirFd);
      return openInPlace(name);
    }
    // No unnamed temporaries on this file system (EOPNOTSUPP; EISDIR from
    // kernels without them), or no way to link one in: a named one. Any
    // other failure fails that too, and is reported from there.
  }
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = tempNameFor(out.base);
    StopSignalsHeld held;
    out.fd = ::openat(out.dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kTempMode);
    if (out.fd >= 0) {
      setPending(out.dirFd, temp);
      out.tempName = std::move(temp);
      out.kind = ArchiveOutput::Kind::kNamed;
      return out;
    }
    if (errno == EEXIST) continue;
    int e = errno;
    closeFd(out.dirFd);
    if (deniedHere(e)) return openInPlace(name);
    return failWith(sysError("open", name, e));
  }
  closeFd(out.dirFd);
  return failWith(sysError("open", name, EEXIST));
}

// Gives the unnamed temporary a name of its own in its directory, the step
// before it is renamed over the final name (linkat will not replace one).
Error linkUnnamed(ArchiveOutput& out) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = tempNameFor(out.base);
    // Recorded before the link exists, so a signal taken by another thread
    // the moment it does still removes it.
    setPending(out.dirFd, temp);
    int r = ::linkat(out.fd, "", out.dirFd, temp.c_str(), AT_EMPTY_PATH);
    if (r != 0 && errno != EEXIST) {
      std::string proc = "/proc/self/fd/" + std::to_string(out.fd);
      r = ::linkat(AT_FDCWD, proc.c_str(), out.dirFd, temp.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (r == 0) {
      out.tempName = std::move(temp);
      return Error();
    }
    int e = errno;
    clearPending();
    if (e != EEXIST) return sysError("link", out.name, e);
  }
  return sysError("link", out.name, EEXIST);
}

Error finishTemporary(ArchiveOutput& out) {
  struct stat st;
  if (::fstat(out.fd, &st) != 0) return sysError("stat", out.name, errno);
  // The owner first: changing it clears the set-id bits the mode then sets.
  // Root gives the file its owner and group; anyone else keeps the group
  // where they belong to it, so a shared archive stays shared.
  if (out.replacing && (st.st_uid != out.uid || st.st_gid != out.gid)) {
    if (::geteuid() == 0) {
      if (::fchown(out.fd, out.uid, out.gid) != 0) return sysError("chown", out.name, errno);
    } else if (st.st_gid != out.gid) {
      (void)::fchown(out.fd, static_cast<uid_t>(-1), out.gid);
    }
  }
  if (::fchmod(out.fd, out.mode) != 0) return sysError("chmod", out.name, errno);
  if (out.kind == ArchiveOutput::Kind::kUnnamed) {
    Error e = linkUnnamed(out);
    if (e.failed()) return e;
  }
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return sysError("close", out.name, errno);
  if (::renameat(out.dirFd, out.tempName.c_str(), out.dirFd, out.base.c_str()) != 0) {
    return sysError("rename", out.name, errno);
  }
  clearPending();
  out.tempName.clear();
  closeFd(out.dirFd);
  return Error();
}

}  // namespace

Result<ArchiveOutput> openArchiveOutput(const std::string& name,
                                        const ArchiveOutputOptions& options) {
  // Without blocking first: a FIFO with no reader says so (ENXIO) rather
  // than wait before the kind of the name is known.
  int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO) return openInPlace(name);  // waits for the FIFO's reader
    if (errno != ENOENT) return failWith(sysError("open", name, errno));
    return openReplacement(name, nullptr, options);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failWith(sysError("stat", name, e));
  }
  if (S_ISREG(st.st_mode)) {
    ::close(fd);
    return openReplacement(name, &st, options);
  }
  // A device or a FIFO with its reader there: written as it is, blocking.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return failWith(sysError("open", name, e));
  }
  ArchiveOutput out;
  out.name = name;
  out.fd = fd;
  out.kind = ArchiveOutput::Kind::kDirect;
  return out;
}

Error commitArchiveOutput(ArchiveOutput& out) {
  if (!writesTemporary(out)) {
    int fd = std::exchange(out.fd, -1);
    if (fd >= 0 && ::close(fd) != 0) return sysError("close", out.name, errno);
    return Error();
  }
  Error e;
  {
    // A stop signal on this thread waits until the name holds one archive
    // or the other.
    StopSignalsHeld held;
    e = finishTemporary(out);
    if (e.failed()) abandonArchiveOutput(out);
  }
  return e;
}

void abandonArchiveOutput(ArchiveOutput& out) {
  if (!out.tempName.empty()) {
    StopSignalsHeld held;
    ::unlinkat(out.dirFd, out.tempName.c_str(), 0);
    clearPending();
    out.tempName.clear();
  }
  closeFd(out.fd);
  closeFd(out.dirFd);
}

}  // namespace cairn
