#include "tar/extract_make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/reader.h"
#include "tar/beneath.h"
#include "tar/tar.h"
#include "util/fd.h"

namespace cairn {
namespace {

constexpr std::string_view kLeadsOut =
    "a symbolic link on its way leads out of the extraction directory";

Error leadsOut(std::string_view name) { return Error::fail(refusalText(name, kLeadsOut)); }

// `rel` (relative to the working directory) as messages show it.
std::string shownPath(const Extraction& x, std::string_view rel) {
  if (rel == ".") return x.cleanRoot;
  if (x.cleanRoot == "/") return "/" + std::string(rel);
  std::string s = x.cleanRoot;
  s += '/';
  s += rel;
  return s;
}

int openRel(const Extraction& x, const std::string& rel, int flags, mode_t mode = 0) {
  return openBeneath(AT_FDCWD, rel.c_str(), flags, mode, x.beneath);
}

// The directory holding `rel`, opened beneath the root, and the last name.
struct Parent {
  UniqueFd fd;      // not valid for a name directly in the root
  int err = 0;      // the error number when it could not be opened
  std::string dir;  // its path; empty for the root
  std::string base;
  int at() const { return fd.valid() ? fd.get() : AT_FDCWD; }
};

void openParent(const Extraction& x, const std::string& rel, Parent& p) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    p.base = rel;
    return;
  }
  p.dir = rel.substr(0, slash);
  p.base = rel.substr(slash + 1);
  int fd = openRel(x, p.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    p.err = -fd;
  } else {
    p.fd.reset(fd);
  }
}

// "mkdir P: not a directory" for the nearest ancestor of `rel` (or `rel`
// itself) that exists: the one in the way.
Error notADirectory(const Extraction& x, const std::string& rel) {
  std::string p = rel;
  for (;;) {
    int fd = openRel(x, p, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return sysError("mkdir", shownPath(x, p), ENOTDIR);
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return sysError("mkdir", shownPath(x, rel), ENOTDIR);
    p.resize(slash);
  }
}

// What makeDirectory found or made.
struct DirectoryAt {
  bool made = false;
  MadeDirectories::Id id{};  // when made
  UniqueFd existing;         // when already there and asked for, O_PATH
};

// Makes the directory `rel` with `mode`, first its missing parents (0777;
// the umask applies). A directory already there, or a link to one beneath
// the root, will do; then, with `wantExisting`, it is returned opened.
Result<DirectoryAt> makeDirectory(const Extraction& x, std::string_view name,
                                  const std::string& rel, mode_t mode, bool wantExisting = false) {
  Parent p;
  openParent(x, rel, p);
  if (p.err == ENOENT) {
    Result<DirectoryAt> up = makeDirectory(x, name, p.dir, 0777);
    if (!up) return up;
    p.err = 0;
    openParent(x, rel, p);
  }
  if (p.err == EXDEV) return failWith(leadsOut(name));
  if (p.err == ENOTDIR) return failWith(notADirectory(x, p.dir));
  if (p.err != 0) return failWith(sysError("mkdir", shownPath(x, p.dir), p.err));
  DirectoryAt at;
  if (::mkdirat(p.at(), p.base.c_str(), mode) == 0) {
    struct stat st;
    if (::fstatat(p.at(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failWith(sysError("lstat", shownPath(x, rel), errno));
    }
    at.made = true;
    at.id = {st.st_dev, st.st_ino};
    x.made.add(at.id);
    return at;
  }
  int err = errno;
  if (err != EEXIST) return failWith(sysError("mkdir", shownPath(x, rel), err));
  // Something is there: a directory will do, or a link to one beneath.
  int fd = openRel(x, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (wantExisting)
      at.existing.reset(fd);
    else
      ::close(fd);
    return at;
  }
  if (fd == -EXDEV) return failWith(leadsOut(name));
  return failWith(sysError("mkdir", shownPath(x, rel), fd == -ENOTDIR ? ENOTDIR : EEXIST));
}

// A new file at the member's name: one openat2 when the name is free and
// its parents exist; missing parents are made and the create tried once
// more. Returns the descriptor or -errno (-EEXIST: the name is taken).
Result<int> createFile(const Extraction& x, std::string_view name, const MemberPlan& plan) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openRel(x, plan.openPath, kCreate, plan.perm);
  if (fd != -ENOENT) return fd;
  size_t slash = plan.openPath.rfind('/');
  if (slash == std::string::npos) return fd;
  Result<DirectoryAt> parents = makeDirectory(x, name, plan.openPath.substr(0, slash), 0777);
  if (!parents) return failWith(parents.error());
  return openRel(x, plan.openPath, kCreate, plan.perm);
}

// A file member's descriptor where its name is taken: nothing is written
// through what is there.
Result<UniqueFd> openOverExisting(const Extraction& x, std::string_view name,
                                  const MemberPlan& plan) {
  Parent p;
  openParent(x, plan.openPath, p);
  if (p.err == EXDEV) return failWith(leadsOut(name));
  if (p.err != 0) return failWith(sysError("open", plan.target, p.err));
  int dirFd = p.at();
  const char* base = p.base.c_str();
  const std::string& target = plan.target;
  struct stat st;
  if (::fstatat(dirFd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bool isInput = x.inputKnown && st.st_dev == x.inputDev && st.st_ino == x.inputIno;
    switch (decideExisting(st.st_mode, st.st_nlink, isInput)) {
      case ExistingAction::kRefuseInput:
        return failWith(Error::fail(refusalText(name, "it is the archive being read")));
      case ExistingAction::kIsDirectory:
        return failWith(sysError("open", target, EISDIR));
      case ExistingAction::kTruncate: {
        // Never blocks or takes a terminal should something else be there
        // by now; what was opened is checked before anything is cut.
        UniqueFd fd(
            ::openat(dirFd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.valid()) {
          struct stat now;
          if (::fstat(fd.get(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
              decideExisting(now.st_mode, now.st_nlink, false) == ExistingAction::kTruncate) {
            if (::ftruncate(fd.get(), 0) != 0) return failWith(sysError("truncate", target, errno));
            return fd;
          }
        } else if (errno != EACCES && errno != EPERM && errno != ETXTBSY && errno != ELOOP &&
                   errno != ENXIO && errno != EWOULDBLOCK) {
          return failWith(sysError("open", target, errno));
        }
        break;  // not ours to write: replaced, so other names keep their content
      }
      case ExistingAction::kReplace:
        break;
    }
    if (::unlinkat(dirFd, base, 0) != 0 && errno != ENOENT) {
      return failWith(sysError("unlink", target, errno));
    }
  } else if (errno != ENOENT) {
    return failWith(sysError("lstat", target, errno));
  }
  UniqueFd fd(
      ::openat(dirFd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plan.perm));
  if (!fd.valid()) return failWith(sysError("open", target, errno));
  return fd;
}

// Writes the holes of a sparse member as holes where the file can seek.
class HoleWriter {
 public:
  HoleWriter(int fd, const std::string& target) : fd_(fd), target_(target), out_(fd, target) {}

  Error data(Bytes bytes) {
    endsInHole_ = false;
    return out_.write(bytes);
  }

  Error hole(int64_t size, MutableBytes buf) {
    if (seekable_) {
      if (::lseek(fd_, static_cast<off_t>(size), SEEK_CUR) >= 0) {
        endsInHole_ = true;
        return Error();
      }
      if (int err = holeSeekFailure(errno); err != 0) return sysError("write", target_, err);
      seekable_ = false;
    }
    std::memset(buf.data(), 0, buf.size());
    for (int64_t left = size; left > 0;) {
      size_t n = left < static_cast<int64_t>(buf.size()) ? static_cast<size_t>(left) : buf.size();
      if (Error e = out_.write(Bytes(buf.data(), n)); e.failed()) return e;
      left -= static_cast<int64_t>(n);
    }
    return Error();
  }

  // The final length is not reached by a seek alone.
  Error finish() {
    if (!endsInHole_) return Error();
    off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0) return sysError("write", target_, errno);
    return Error();
  }

 private:
  int fd_;
  const std::string& target_;
  FdOutputStream out_;
  bool endsInHole_ = false;
  bool seekable_ = true;
};

// Copies the member's content into `fd`, keeping holes.
Error fillFile(int fd, const std::string& target, FileContent& content) {
  HoleWriter w(fd, target);
  if (content.reader == nullptr) return content.bytes.empty() ? Error() : w.data(content.bytes);
  for (;;) {
    Result<ArchiveReader::Piece> piece = content.reader->readContent(content.buf);
    if (!piece) return piece.error();
    if (piece->size == 0) break;
    Error e = piece->hole ? w.hole(piece->size, content.buf)
                          : w.data(Bytes(content.buf.data(), static_cast<size_t>(piece->size)));
    if (e.failed()) return e;
  }
  return w.finish();
}

// Fills the descriptor and closes it: some file systems report a deferred
// write error only at the close.
Error fillAndClose(UniqueFd fd, const std::string& target, FileContent& content) {
  Error e = fillFile(fd.get(), target, content);
  if (::close(fd.release()) != 0 && e.ok()) return sysError("close", target, errno);
  return e;
}

// The regular file a hard link names, opened for reading, or none: what is
// there is looked at before it is opened, and checked again once it is.
UniqueFd openLinkSource(const Extraction& x, const std::string& rel, struct stat& st) {
  Parent p;
  openParent(x, rel, p);
  if (p.err != 0) return UniqueFd();
  if (::fstatat(p.at(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return UniqueFd();
  }
  UniqueFd fd(
      ::openat(p.at(), p.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat now;
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return UniqueFd();
  }
  st = now;
  return fd;
}

}  // namespace

void MadeDirectories::add(Id id) {
  MutexLock lock(mu_);
  tail_.push_back(id);
  if (tail_.size() < 64) return;
  std::sort(tail_.begin(), tail_.end());
  runs_.push_back(std::move(tail_));
  tail_.clear();
  // Merging the last two runs while the newer is at least half the older
  // keeps the runs few (about log2 of the ids) and the work a log factor.
  while (runs_.size() >= 2 && 2 * runs_.back().size() >= runs_[runs_.size() - 2].size()) {
    std::vector<Id> newer = std::move(runs_.back());
    runs_.pop_back();
    std::vector<Id> merged(runs_.back().size() + newer.size());
    std::merge(runs_.back().begin(), runs_.back().end(), newer.begin(), newer.end(),
               merged.begin());
    runs_.back() = std::move(merged);
  }
}

bool MadeDirectories::containsLocked(Id id) const {
  if (std::find(tail_.begin(), tail_.end(), id) != tail_.end()) return true;
  for (const std::vector<Id>& run : runs_) {
    if (std::binary_search(run.begin(), run.end(), id)) return true;
  }
  return false;
}

bool MadeDirectories::contains(Id id) {
  MutexLock lock(mu_);
  return containsLocked(id);
}

void MadeDirectories::setLater(Id id, std::string path, uint32_t perm) {
  MutexLock lock(mu_);
  later_[id] = {std::move(path), perm};
}

void MadeDirectories::clearLater(Id id) {
  MutexLock lock(mu_);
  later_.erase(id);
}

std::vector<MadeDirectories::Later> MadeDirectories::takeLater() {
  std::vector<Later> todo;
  {
    MutexLock lock(mu_);
    for (auto& [id, what] : later_) todo.push_back(Later{id, std::move(what.first), what.second});
    later_.clear();
  }
  // Deepest first; among equals, in the order of their ids, as recorded.
  auto depth = [](const Later& l) { return std::count(l.path.begin(), l.path.end(), '/'); };
  std::sort(todo.begin(), todo.end(), [&](const Later& a, const Later& b) {
    auto da = depth(a);
    auto db = depth(b);
    return da != db ? da > db : a.id < b.id;
  });
  return todo;
}

Error makeFile(const Extraction& x, std::string_view name, const MemberPlan& plan,
               FileContent content) {
  Result<int> created = createFile(x, name, plan);
  if (!created) return created.error();
  int fd = *created;
  if (fd == -EEXIST) {
    Result<UniqueFd> over = openOverExisting(x, name, plan);
    if (!over) return over.error();
    return fillAndClose(std::move(*over), plan.target, content);
  }
  if (fd == -EXDEV) return leadsOut(name);
  if (fd < 0) return sysError("open", plan.target, -fd);
  return fillAndClose(UniqueFd(fd), plan.target, content);
}

Error makeDirectoryMember(const Extraction& x, const EntryHeader& h, const MemberPlan& plan) {
  // Made afresh in the common case; what was there is looked at after.
  Result<DirectoryAt> at = makeDirectory(x, h.name, plan.openPath, plan.makePerm, true);
  if (!at) return at.error();
  if (at->made) {
    if (plan.later) x.made.setLater(at->id, plan.openPath, plan.perm);
    return Error();
  }
  // It exists. Only a directory this run made takes the recorded bits.
  struct stat st;
  if (::fstat(at->existing.get(), &st) != 0) return sysError("stat", plan.target, errno);
  MadeDirectories::Id id{st.st_dev, st.st_ino};
  if (!x.made.contains(id)) return Error();
  if (plan.later) {
    x.made.setLater(id, plan.openPath, plan.perm);
    return Error();
  }
  x.made.clearLater(id);
  mode_t m = madeDirectoryMode(plan.perm, x.umask, st.st_mode);
  if (::fchmodat(at->existing.get(), ".", m, 0) != 0) return sysError("chmod", plan.target, errno);
  return Error();
}

Error makeLink(const Extraction& x, ArchiveReader& reader, const EntryHeader& h,
               const MemberPlan& plan, MutableBytes buf) {
  MemberPlan p = plan;
  UniqueFd src;
  struct stat st;
  if (!plan.linkOpenPath.empty()) {
    src = openLinkSource(x, plan.linkOpenPath, st);
    // The copy is no more open than the file it copies.
    if (src.valid()) p.perm &= static_cast<uint32_t>(st.st_mode) & 0777;
  }
  Result<int> created = createFile(x, h.name, p);
  if (!created) return created.error();
  int fd = *created;
  if (fd == -EEXIST) return Error();
  if (fd == -EXDEV) return leadsOut(h.name);
  if (fd < 0) return sysError("open", plan.target, -fd);
  UniqueFd out(fd);
  if (!src.valid()) {
    FileContent content = FileContent::fromArchive(reader, buf);
    return fillAndClose(std::move(out), plan.target, content);
  }
  FdOutputStream stream(out.get(), plan.target);
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", plan.linkTarget, errno);
    }
    if (n == 0) break;
    if (Error e = stream.write(Bytes(buf.data(), static_cast<size_t>(n))); e.failed()) return e;
  }
  if (::close(out.release()) != 0) return sysError("close", plan.target, errno);
  return Error();
}

Error applyLaterModes(const Extraction& x) {
  // A directory no longer at its place is not ours to change.
  for (const MadeDirectories::Later& d : x.made.takeLater()) {
    UniqueFd fd(openRel(x, d.path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_dev == d.id.first && st.st_ino == d.id.second) {
      mode_t m = madeDirectoryMode(d.perm, x.umask, st.st_mode);
      if (::fchmodat(fd.get(), ".", m, 0) != 0) {
        return sysError("chmod", shownPath(x, d.path), errno);
      }
    }
  }
  return Error();
}

}  // namespace cairn
