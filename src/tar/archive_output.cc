#include "tar/archive_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>
#include <utility>

#include "tar/final_path.h"
#include "tar/stop_signals.h"
#include "tar/tar.h"
#include "tar/temp_name.h"
#include "util/path.h"

namespace cairn {
namespace {

// Names tried for a temporary before the directory is taken to be full.
constexpr int kTempNameAttempts = 100;

// Where the kernel keeps a file's access ACL.
constexpr char kAccessAcl[] = "system.posix_acl_access";

bool noAclsHere(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The access ACL of the file open at `fd` into out.acl (left empty when it
// has none), and whether its file system keeps ACLs at all.
Error readAccessAcl(int fd, ArchiveOutput& out) {
  for (;;) {
    ssize_t n = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
    if (n < 0) {
      if (errno == ENODATA) break;
      if (noAclsHere(errno)) return Error();
      return sysError("getxattr", out.name, errno);
    }
    std::string acl(static_cast<size_t>(n), '\0');
    n = ::fgetxattr(fd, kAccessAcl, acl.data(), acl.size());
    if (n < 0) {
      if (errno == ERANGE) continue;  // it grew meanwhile
      if (errno == ENODATA) break;
      return sysError("getxattr", out.name, errno);
    }
    acl.resize(static_cast<size_t>(n));
    out.acl = std::move(acl);
    break;
  }
  out.aclsSupported = true;
  return Error();
}

// Gives the temporary the old file's access ACL, or removes the one it
// inherited, so the name grants what it granted before.
Error setAccessAcl(const ArchiveOutput& out) {
  if (!out.aclsSupported) return Error();
  if (out.acl) {
    if (::fsetxattr(out.fd.get(), kAccessAcl, out.acl->data(), out.acl->size(), 0) != 0) {
      return sysError("setxattr", out.name, errno);
    }
    return Error();
  }
  if (::fremovexattr(out.fd.get(), kAccessAcl) != 0 && errno != ENODATA && !noAclsHere(errno)) {
    return sysError("removexattr", out.name, errno);
  }
  return Error();
}

// The archive opened by its name, truncated: a new file gets 0666 less the
// umask. What creation did before temporaries, and what it still does where
// none can be made.
Result<ArchiveOutput> openInPlace(const std::string& name) {
  ArchiveOutput out;
  out.name = name;
  out.fd.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
  if (!out.fd.valid()) return failWith(sysError("open", name, errno));
  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) return failWith(sysError("stat", name, errno));
  out.kind = S_ISREG(st.st_mode) ? ArchiveOutput::Kind::kInPlace : ArchiveOutput::Kind::kDirect;
  return out;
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
Result<ArchiveOutput> openReplacement(const std::string& name, const struct stat* old, int oldFd,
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
  out.base = splitDirBase(f->path).base;
  if (out.base.empty() || out.base == "." || out.base == "..") return openInPlace(name);
  out.dirFd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.dirFd.valid()) return openInPlace(name);  // which says why
  if (old && mustStayInPlace(out.dirFd.get(), out.base, *old)) {
    out.dirFd.reset();
    return openInPlace(name);
  }
  if (old) {
    out.replacing = true;
    out.mode = old->st_mode & 07777;
    out.uid = old->st_uid;
    out.gid = old->st_gid;
    if (Error e = readAccessAcl(oldFd, out); e.failed()) return failWith(std::move(e));
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    out.mode = 0666 & ~mask;
  }
  installStopHandlers();

  // Readable and writable by this user alone until commit sets its bits.
  constexpr mode_t kTempMode = 0600;
  if (options.unnamedTemporary) {
    out.fd.reset(::openat(out.dirFd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kTempMode));
    if (out.fd.valid()) {
      if (canLinkUnnamed(out.fd.get())) {
        out.kind = ArchiveOutput::Kind::kUnnamed;
        return out;
      }
      out.fd.reset();
    } else if (deniedHere(errno)) {
      out.dirFd.reset();
      return openInPlace(name);
    }
    // No unnamed temporaries on this file system (EOPNOTSUPP; EISDIR from
    // kernels without them), or no way to link one in: a named one. Any
    // other failure fails that too, and is reported from there.
  }
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = temporaryName(out.base);
    // One archive is written at a time: an entry is always free.
    if (!out.removal.making(out.dirFd.get(), temp.c_str())) {
      return failWith(sysError("open", name, ENFILE));
    }
    out.fd.reset(::openat(out.dirFd.get(), temp.c_str(), kCreateNew, kTempMode));
    int e = errno;
    out.removal.made(out.fd.valid());
    if (out.fd.valid()) {
      out.tempName = std::move(temp);
      out.kind = ArchiveOutput::Kind::kNamed;
      return out;
    }
    if (e == EEXIST) continue;
    out.dirFd.reset();
    if (deniedHere(e)) return openInPlace(name);
    return failWith(sysError("open", name, e));
  }
  out.dirFd.reset();
  return failWith(sysError("open", name, EEXIST));
}

// Gives the unnamed temporary a name of its own in its directory, the step
// before it is renamed over the final name (linkat will not replace one).
Error linkUnnamed(ArchiveOutput& out) {
  // Named before: nothing but the link may come between recording a name
  // and its making.
  const std::string proc = "/proc/self/fd/" + std::to_string(out.fd.get());
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string temp = temporaryName(out.base);
    // Recorded before the link exists, so a signal taken by another thread
    // the moment it does still removes it.
    if (!out.removal.making(out.dirFd.get(), temp.c_str())) {
      return sysError("link", out.name, ENFILE);
    }
    int r = ::linkat(out.fd.get(), "", out.dirFd.get(), temp.c_str(), AT_EMPTY_PATH);
    if (r != 0 && errno != EEXIST) {
      r = ::linkat(AT_FDCWD, proc.c_str(), out.dirFd.get(), temp.c_str(), AT_SYMLINK_FOLLOW);
    }
    int e = errno;
    out.removal.made(r == 0);
    if (r == 0) {
      out.tempName = std::move(temp);
      return Error();
    }
    if (e != EEXIST) return sysError("link", out.name, e);
  }
  return sysError("link", out.name, EEXIST);
}

Error finishTemporary(ArchiveOutput& out) {
  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) return sysError("stat", out.name, errno);
  // The owner first: changing it clears the set-id bits the mode then sets.
  // Root gives the file its owner and group; anyone else keeps the group
  // where they belong to it, so a shared archive stays shared.
  if (out.replacing && (st.st_uid != out.uid || st.st_gid != out.gid)) {
    if (::geteuid() == 0) {
      if (::fchown(out.fd.get(), out.uid, out.gid) != 0) {
        return sysError("chown", out.name, errno);
      }
    } else if (st.st_gid != out.gid) {
      std::ignore = ::fchown(out.fd.get(), static_cast<uid_t>(-1), out.gid);
    }
  }
  // The ACL before the bits: setting one sets the group bits from it, and
  // the old file's bits agree with its ACL.
  if (out.replacing) {
    if (Error e = setAccessAcl(out); e.failed()) return e;
  }
  if (::fchmod(out.fd.get(), out.mode) != 0) return sysError("chmod", out.name, errno);
  if (out.kind == ArchiveOutput::Kind::kUnnamed) {
    Error e = linkUnnamed(out);
    if (e.failed()) return e;
  }
  if (out.fd.close() != 0) return sysError("close", out.name, errno);
  if (::renameat(out.dirFd.get(), out.tempName.c_str(), out.dirFd.get(), out.base.c_str()) != 0) {
    return sysError("rename", out.name, errno);
  }
  out.removal.release();
  out.tempName.clear();
  out.dirFd.reset();
  return Error();
}

}  // namespace

Result<ArchiveOutput> openArchiveOutput(const std::string& name,
                                        const ArchiveOutputOptions& options) {
  // Without blocking first: a FIFO with no reader says so (ENXIO) rather
  // than wait before the kind of the name is known.
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENXIO) return openInPlace(name);  // waits for the FIFO's reader
    if (errno != ENOENT) return failWith(sysError("open", name, errno));
    return openReplacement(name, nullptr, -1, options);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return failWith(sysError("stat", name, errno));
  if (S_ISREG(st.st_mode)) {
    Result<ArchiveOutput> out = openReplacement(name, &st, fd.get(), options);
    if (out) {
      out->hadFile = true;
      out->fileDev = st.st_dev;
      out->fileIno = st.st_ino;
    }
    return out;
  }
  // A device or a FIFO with its reader there: written as it is, blocking.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failWith(sysError("open", name, errno));
  }
  ArchiveOutput out;
  out.name = name;
  out.fd = std::move(fd);
  out.kind = ArchiveOutput::Kind::kDirect;
  return out;
}

Error commitArchiveOutput(ArchiveOutput& out) {
  if (!writesTemporary(out)) {
    if (out.fd.valid() && out.fd.close() != 0) return sysError("close", out.name, errno);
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
    ::unlinkat(out.dirFd.get(), out.tempName.c_str(), 0);
    out.removal.release();
    out.tempName.clear();
  }
  out.fd.reset();
  out.dirFd.reset();
}

}  // namespace cairn
