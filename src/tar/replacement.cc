#include "tar/replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
const std::string& temporaryStem() {
  static const std::string stem = [] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "cairn-%d", static_cast<int>(::getpid()));
    return std::string(buf);
  }();
  return stem;
}

// A temporary made in a directory, open for writing.
struct Temporary {
  UniqueFd fd;
  std::string name;
};

// Creates a temporary in `dirFd` with `perm` (the umask applies), recorded
// in `removal` from just before it exists. On a failure, *notWritable says
// whether the directory refused it for its permissions (EACCES, EPERM),
// where a file in it may still be written, and *unrecorded whether the
// stop table had no entry left.
Result<Temporary> createTemporary(int dirFd, const std::string& target, uint32_t perm,
                                  StopRemoval& removal, bool* notWritable, bool* unrecorded) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporaryName(temporaryStem());
    if (!removal.making(dirFd, temp.c_str())) {
      *unrecorded = true;
      return failWith(sysError("open", target, ENFILE));
    }
    UniqueFd fd(::openat(dirFd, temp.c_str(), kCreateNew, perm));
    int err = errno;
    removal.made(fd.valid());
    if (fd.valid()) return Temporary{std::move(fd), std::move(temp)};
    if (err != EEXIST || attempt == 16) {
      *notWritable = err == EACCES || err == EPERM;
      return failWith(sysError("open", target, err));
    }
  }
}

// Gives the temporary of `r` the name of the entry there, by an exchange
// that leaves the old entry under the temporary's name, rather than a
// rename over it: ext4 writes out a file renamed over another at once,
// which would make extracting over a tree a disk-bound run. Where names
// cannot be exchanged, a rename over it, and nothing is left.
Error exchangeNames(Replacement& r) {
  int dirFd = r.hold.dirFd;
  if (::renameat2(dirFd, r.temp.c_str(), dirFd, r.name.c_str(), RENAME_EXCHANGE) == 0) {
    return Error();
  }
  if (errno != EINVAL && errno != ENOSYS) return sysError("rename", r.target, errno);
  if (::renameat(dirFd, r.temp.c_str(), dirFd, r.name.c_str()) != 0) {
    return sysError("rename", r.target, errno);
  }
  r.temp.clear();
  r.hold.reset();
  return Error();
}

// Removes what is left under the temporary's name, and gives up its hold.
void removeTemporary(Replacement& r) {
  if (!r.temp.empty()) (void)::unlinkat(r.hold.dirFd, r.temp.c_str(), 0);
  r.temp.clear();
  r.hold.reset();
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

TemporaryHold::TemporaryHold(TemporaryHold&& other) noexcept
    : dirFd(other.dirFd),
      dir(std::move(other.dir)),
      removal(std::move(other.removal)),
      temps(std::exchange(other.temps, nullptr)) {}

TemporaryHold& TemporaryHold::operator=(TemporaryHold&& other) noexcept {
  if (this != &other) {
    reset();
    dirFd = other.dirFd;
    dir = std::move(other.dir);
    removal = std::move(other.removal);
    temps = std::exchange(other.temps, nullptr);
  }
  return *this;
}

void TemporaryHold::reset() {
  removal.release();
  dir.reset();
  dirFd = AT_FDCWD;
  if (temps != nullptr) std::exchange(temps, nullptr)->give();
}

std::shared_ptr<HeldDirectory> HoldCache::hold(UniqueFd& fd, const struct stat& st, Bound& holds) {
  MutexLock lock(mu_);
  size_t at = 0;
  while (at < kKept && kept_[at] && (kept_[at]->dev != st.st_dev || kept_[at]->ino != st.st_ino)) {
    ++at;
  }
  if (at == kKept || !kept_[at]) {
    // The least recent goes from here; it lives on while its temporaries do.
    at = kKept - 1;
    kept_[at].reset();
    if (!holds.take()) return nullptr;
    kept_[at] = std::make_shared<HeldDirectory>(std::move(fd), st, &holds);
  }
  std::rotate(kept_, kept_ + at, kept_ + at + 1);
  return kept_[0];
}

void HoldCache::clear() {
  MutexLock lock(mu_);
  for (auto& h : kept_) h.reset();
}

Result<Replacement> writeBeside(const Extraction& x, ReplacedEntry& e, const MemberPlan& plan,
                                FileContent& content, const Deferral* defer) {
  const std::string& target = plan.target;
  Replacement r;
  // Beside the lanes, a temporary waits for its commit holding one of the
  // temporaries and its directory: with neither to be had, the member is
  // left to the reading thread.
  r.alone = true;
  int dirFd = e.dirFd;
  if (defer != nullptr) {
    if (!defer->temps->take()) return r;
    r.hold.temps = defer->temps;
    if (e.dirOwner != nullptr) {
      struct stat dir;
      if (::fstat(dirFd, &dir) != 0) return failWith(sysError("stat", target, errno));
      r.hold.dir = defer->cache->hold(*e.dirOwner, dir, *defer->holds);
      if (!r.hold.dir) return r;
      // The same directory, opened once for the lane's files there.
      dirFd = r.hold.dir->fd.get();
    }
  }
  r.alone = false;
  r.hold.dirFd = dirFd;
  bool notWritable = false;
  bool unrecorded = false;
  Result<Temporary> temp = createTemporary(dirFd, target, e.keep ? 0600 : plan.perm, r.hold.removal,
                                           &notWritable, &unrecorded);
  // Rewritten in place, a file cannot wait for a commit: that is the
  // reading thread's, with every lane idle. So is one the stop table has no
  // entry left for; the bound of temporaries beside the lanes leaves one
  // for a replacement made alone.
  if (!temp && defer != nullptr && (unrecorded || (e.keep && notWritable))) {
    r.alone = true;
    return r;
  }
  if (!temp && e.keep && notWritable) {
    return rewriteInPlace(e, target, content, std::move(temp.error()));
  }
  if (!temp) return failWith(std::move(temp.error()));
  UniqueFd fd = std::move(temp->fd);
  r.dir = e.dir;
  r.temp = std::move(temp->name);
  r.name = e.name;
  r.target = target;
  r.path = plan.openPath;
  r.wasMade = e.made;
  auto fail = [&](Error err) -> Result<Replacement> {
    removeTemporary(r);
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
  if (defer != nullptr) return r;
  if (Error err = exchangeNames(r); err.failed()) return fail(std::move(err));
  replacementStands(x, r);
  removeTemporary(r);  // the entry it replaced
  return Replacement{};
}

Error checkReplacement(const Extraction& x, const Replacement& r, CommitCheck& check) {
  const HeldDirectory* held = r.hold.dir.get();
  if (held == nullptr || held == check.found.get()) return Error();
  Result<UniqueFd> now =
      openBeneath(AT_FDCWD, r.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, x.beneath);
  if (!now) return sysError("rename", r.target, errnoOf(now));
  struct stat there;
  if (::fstat(now->get(), &there) != 0 || there.st_dev != held->dev || there.st_ino != held->ino) {
    return sysError("rename", r.target, ENOENT);
  }
  check.found = r.hold.dir;
  return Error();
}

Error exchangeReplacement(Replacement& r) {
  Error e = exchangeNames(r);
  if (e.failed()) removeTemporary(r);
  return e;
}

void putBackReplacement(Replacement& r) {
  if (r.temp.empty()) return;  // renamed over: nothing to put back
  (void)::renameat2(r.hold.dirFd, r.temp.c_str(), r.hold.dirFd, r.name.c_str(), RENAME_EXCHANGE);
}

void replacementStands(const Extraction& x, const Replacement& r) {
  // Keyed by the temporary's own identity, which the name now has.
  if (r.made) x.made.addFile(*r.made);
}

void discardReplacement(Replacement& r) { removeTemporary(r); }

}  // namespace cairn
