#include "tar/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <tuple>
#include <utility>

#include "tar/beneath.h"
#include "tar/tar.h"
#include "tar/temp_name.h"
#include "util/fd.h"

namespace cairn {
namespace {

// What the temporaries of this process are named after: ".cairn-PID.…"
// says whose a left one is.
std::string temporaryStem() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "cairn-%d", static_cast<int>(::getpid()));
  return buf;
}

// A temporary made in a directory, open for writing.
struct Temporary {
  UniqueFd fd;
  std::string name;
};

// Creates a temporary in `dirFd` with `perm` (the umask applies). On a
// failure, *notWritable says whether the directory refused it for its
// permissions (EACCES, EPERM), where a file in it may still be written.
Result<Temporary> createTemporary(int dirFd, const std::string& target, uint32_t perm,
                                  bool* notWritable) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporaryName(temporaryStem());
    UniqueFd fd(::openat(dirFd, temp.c_str(), kCreateNew, perm));
    if (fd.valid()) return Temporary{std::move(fd), std::move(temp)};
    int err = errno;
    if (err != EEXIST || attempt == 16) {
      *notWritable = err == EACCES || err == EPERM;
      return failWith(sysError("open", target, err));
    }
  }
}

// Gives the temporary of `r` in `dirFd` the name of the entry there. An
// exchange, then the old entry's removal, rather than a rename over it:
// ext4 writes out a file renamed over another at once, which would make
// extracting over a tree a disk-bound run.
Error replaceWith(int dirFd, const Replacement& r) {
  if (::renameat2(dirFd, r.temp.c_str(), dirFd, r.name.c_str(), RENAME_EXCHANGE) == 0) {
    (void)::unlinkat(dirFd, r.temp.c_str(), 0);  // now the old entry
    return Error();
  }
  if (errno != EINVAL && errno != ENOSYS) return sysError("rename", r.target, errno);
  if (::renameat(dirFd, r.temp.c_str(), dirFd, r.name.c_str()) != 0) {
    return sysError("rename", r.target, errno);
  }
  return Error();
}

// Where no temporary can be made beside a file this process may write (its
// directory is not writable), the file itself is rewritten: then a member
// that fails part-way leaves it part-written. Never blocks or takes a
// terminal should something else be there by now; what was opened is
// checked before anything is cut, and when it is not that file the
// temporary's `refusal` is the failure.
Result<Replacement> rewriteInPlace(const ReplacedEntry& e, const std::string& target,
                                   FileContent& content, Error refusal) {
  UniqueFd fd(
      ::openat(e.dirFd, e.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return failWith(sysError("open", target, errno));
  struct stat now;
  if (::fstat(fd.get(), &now) != 0 || now.st_dev != e.st.st_dev || now.st_ino != e.st.st_ino ||
      decideExisting(now.st_mode, now.st_nlink, false) != ExistingAction::kRewrite) {
    return failWith(std::move(refusal));  // not that file now
  }
  if (::ftruncate(fd.get(), 0) != 0) return failWith(sysError("truncate", target, errno));
  Error err = fillFile(fd.get(), target, content);
  if (::close(fd.release()) != 0 && err.ok()) err = sysError("close", target, errno);
  if (err.failed()) return failWith(std::move(err));
  return Replacement{};
}

}  // namespace

Result<Replacement> writeBeside(const Extraction& x, const ReplacedEntry& e, const MemberPlan& plan,
                                FileContent& content, bool defer) {
  const std::string& target = plan.target;
  bool notWritable = false;
  Result<Temporary> temp =
      createTemporary(e.dirFd, target, e.keep ? 0600 : plan.perm, &notWritable);
  if (!temp && e.keep && notWritable) {
    return rewriteInPlace(e, target, content, std::move(temp.error()));
  }
  if (!temp) return failWith(std::move(temp.error()));
  UniqueFd fd = std::move(temp->fd);
  Replacement r{e.dir, std::move(temp->name), e.name, target, plan.openPath, std::nullopt};
  auto fail = [&](Error err) -> Result<Replacement> {
    (void)::unlinkat(e.dirFd, r.temp.c_str(), 0);
    return failWith(std::move(err));
  };
  if (e.keep) {
    if (::fchmod(fd.get(), e.st.st_mode & 0777) != 0) return fail(sysError("chmod", target, errno));
    // Where the owner cannot be given (not root), the file is the
    // extracting user's, as when it is replaced.
    std::ignore = ::fchown(fd.get(), e.st.st_uid, e.st.st_gid);
  }
  if (Error err = fillFile(fd.get(), target, content); err.failed()) return fail(std::move(err));
  struct stat made;
  if (::fstat(fd.get(), &made) == 0) r.made = x.made.fileKey(plan.openPath, made);
  if (::close(fd.release()) != 0) return fail(sysError("close", target, errno));
  if (defer) return r;
  if (Error err = replaceWith(e.dirFd, r); err.failed()) return fail(std::move(err));
  if (r.made) x.made.addFile(*r.made);
  return Replacement{};
}

Error commitReplacement(const Extraction& x, const Replacement& r) {
  Result<UniqueFd> dir =
      openBeneath(AT_FDCWD, r.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, x.beneath);
  if (!dir) return sysError("rename", r.target, errnoOf(dir));
  Error e = replaceWith(dir->get(), r);
  if (e.failed()) {
    (void)::unlinkat(dir->get(), r.temp.c_str(), 0);
  } else if (r.made) {
    x.made.addFile(*r.made);
  }
  return e;
}

void discardReplacement(const Extraction& x, const Replacement& r) {
  Result<UniqueFd> dir =
      openBeneath(AT_FDCWD, r.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, x.beneath);
  if (dir) (void)::unlinkat(dir->get(), r.temp.c_str(), 0);
}

}  // namespace cairn
