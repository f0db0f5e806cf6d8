#include "tar/extract_make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "archive/reader.h"
#include "tar/beneath.h"
#include "tar/makedirs.h"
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
  int fd = -1;
  size_t there = openLongestPrefix(AT_FDCWD, rel, O_PATH | O_CLOEXEC, x.beneath, &fd);
  if (fd >= 0) ::close(fd);
  return sysError("mkdir", shownPath(x, there == 0 ? rel : rel.substr(0, there)), ENOTDIR);
}

// What makeDirectory found or made.
struct DirectoryAt {
  bool made = false;
  MadeEntries::Id id{};  // when made
  UniqueFd existing;     // when already there and asked for, O_PATH
};

// Makes the directory `rel` with `mode`, first its missing parents (0777;
// the umask applies). A directory already there, or a link to one beneath
// the root, will do; then, with `wantExisting`, it is returned opened.
Result<DirectoryAt> makeDirectory(const Extraction& x, std::string_view name,
                                  const std::string& rel, mode_t mode, bool wantExisting = false) {
  Parent p;
  openParent(x, rel, p);
  if (p.err == ENOENT) {
    // Level by level from the deepest one there, not by recursion: a name
    // may have thousands of missing parents.
    MakeDirsFailure f =
        makeMissingDirectories(AT_FDCWD, p.dir, 0777, x.beneath, [&x](const struct stat& st) {
          x.made.addDirectory({st.st_dev, st.st_ino});
        });
    if (!f.op.empty()) {
      if (f.err == EXDEV) return failWith(leadsOut(name));
      std::string at = p.dir.substr(0, f.at);
      if (f.err == ENOTDIR) return failWith(notADirectory(x, at));
      return failWith(sysError(f.op, shownPath(x, at), f.err));
    }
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
    x.made.addDirectory(at.id);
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

// Closes a file this member created, `e` being how filling it went, and
// notes it as made by this run; on a failure the file goes, so nothing
// half-written stands under the member's name.
Error closeNew(const Extraction& x, UniqueFd fd, const MemberPlan& plan, Error e) {
  // Only a failure asks what the file is, to remove that file and no other.
  struct stat mine;
  bool known = e.failed() && ::fstat(fd.get(), &mine) == 0;
  int closed = ::close(fd.release());
  if (e.ok() && closed == 0) {
    x.made.addFile(plan.openPath);
    return Error();
  }
  if (e.ok()) e = sysError("close", plan.target, errno);
  Parent p;
  openParent(x, plan.openPath, p);
  struct stat there;
  // After a failed close the file is no longer open to ask: it is the
  // regular file this member created by that name moments ago.
  if (p.err == 0 && ::fstatat(p.at(), p.base.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      (known ? there.st_dev == mine.st_dev && there.st_ino == mine.st_ino
             : S_ISREG(there.st_mode))) {
    (void)::unlinkat(p.at(), p.base.c_str(), 0);
  }
  return e;
}

Error fillNew(const Extraction& x, UniqueFd fd, const MemberPlan& plan, FileContent& content) {
  Error e = fillFile(fd.get(), plan.target, content);
  return closeNew(x, std::move(fd), plan, std::move(e));
}

// A name for a temporary in a directory: unlikely to be taken, and tried
// again with the next number if it is.
std::string temporaryName() {
  static std::atomic<uint64_t> next{0};
  char buf[48];
  std::snprintf(buf, sizeof buf, ".cairn-%d-%llu", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(next.fetch_add(1, std::memory_order_relaxed)));
  return buf;
}

// Creates a temporary in `dirFd` with `perm` (the umask applies); on a
// failure *err is its error number.
Result<std::pair<UniqueFd, std::string>> createTemporary(int dirFd, const std::string& target,
                                                         uint32_t perm, int* err) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = temporaryName();
    UniqueFd fd(
        ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.valid()) return std::make_pair(std::move(fd), std::move(temp));
    *err = errno;
    if (*err != EEXIST || attempt == 16) return failWith(sysError("open", target, *err));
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
// checked before anything is cut.
Result<Replacement> rewriteInPlace(int dirFd, const char* base, const struct stat& st,
                                   const std::string& target, FileContent& content, int err) {
  UniqueFd fd(::openat(dirFd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return failWith(sysError("open", target, errno));
  struct stat now;
  if (::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      decideExisting(now.st_mode, now.st_nlink, false) != ExistingAction::kRewrite) {
    return failWith(sysError("open", target, err));  // not that file now
  }
  if (::ftruncate(fd.get(), 0) != 0) return failWith(sysError("truncate", target, errno));
  Error e = fillFile(fd.get(), target, content);
  if (::close(fd.release()) != 0 && e.ok()) e = sysError("close", target, errno);
  if (e.failed()) return failWith(std::move(e));
  return Replacement{};
}

// New content for the entry at the member's name, which is taken: written
// to a temporary beside it, which replaces it only once complete; nothing
// is written through what is there.
Result<Replacement> writeOver(const Extraction& x, std::string_view name, const MemberPlan& plan,
                              FileContent& content, bool defer) {
  Parent p;
  openParent(x, plan.openPath, p);
  if (p.err == EXDEV) return failWith(leadsOut(name));
  if (p.err != 0) return failWith(sysError("open", plan.target, p.err));
  int dirFd = p.at();
  const char* base = p.base.c_str();
  const std::string& target = plan.target;
  struct stat st;
  if (::fstatat(dirFd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return failWith(sysError("lstat", target, errno));
    // Gone since: made afresh.
    UniqueFd fd(
        ::openat(dirFd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plan.perm));
    if (!fd.valid()) return failWith(sysError("open", target, errno));
    if (Error e = fillNew(x, std::move(fd), plan, content); e.failed()) return failWith(e);
    return Replacement{};
  }
  bool isInput = x.inputKnown && st.st_dev == x.inputDev && st.st_ino == x.inputIno;
  // A file this run made holds no one's old content: it goes, and the new
  // one is made in its place, which costs about as much as making it did.
  if (S_ISREG(st.st_mode) && !isInput && x.made.madeFile(plan.openPath) &&
      ::unlinkat(dirFd, base, 0) == 0) {
    UniqueFd fd(
        ::openat(dirFd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plan.perm));
    if (!fd.valid()) return failWith(sysError("open", target, errno));
    if (Error e = fillNew(x, std::move(fd), plan, content); e.failed()) return failWith(e);
    return Replacement{};
  }
  // A regular file this process may write keeps its owner and permission
  // bits, less set-user and set-group-id: those are not the new content's
  // to inherit. Anything else is replaced by a file made afresh.
  bool keep = false;
  switch (decideExisting(st.st_mode, st.st_nlink, isInput)) {
    case ExistingAction::kRefuseInput:
      return failWith(Error::fail(refusalText(name, "it is the archive being read")));
    case ExistingAction::kIsDirectory:
      return failWith(sysError("open", target, EISDIR));
    case ExistingAction::kRewrite:
      keep = ::faccessat(dirFd, base, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
      break;
    case ExistingAction::kReplace:
      break;
  }
  int err = 0;
  Result<std::pair<UniqueFd, std::string>> temp =
      createTemporary(dirFd, target, keep ? 0600 : plan.perm, &err);
  if (!temp && keep && (err == EACCES || err == EPERM)) {
    return rewriteInPlace(dirFd, base, st, target, content, err);
  }
  if (!temp) return failWith(temp.error());
  UniqueFd fd = std::move(temp->first);
  Replacement r{p.dir.empty() ? std::string(1, '.') : p.dir, std::move(temp->second), p.base,
                target, plan.openPath};
  auto fail = [&](Error e) -> Result<Replacement> {
    (void)::unlinkat(dirFd, r.temp.c_str(), 0);
    return failWith(std::move(e));
  };
  if (keep) {
    if (::fchmod(fd.get(), st.st_mode & 0777) != 0) return fail(sysError("chmod", target, errno));
    // Where the owner cannot be given (not root), the file is the
    // extracting user's, as when it is replaced.
    (void)::fchown(fd.get(), st.st_uid, st.st_gid);
  }
  if (Error e = fillFile(fd.get(), target, content); e.failed()) return fail(std::move(e));
  if (::close(fd.release()) != 0) return fail(sysError("close", target, errno));
  if (defer) return r;
  if (Error e = replaceWith(dirFd, r); e.failed()) return fail(std::move(e));
  x.made.addFile(plan.openPath);
  return Replacement{};
}

// Copies the data of `src` into `dst`, leaving its holes as holes.
Error copyKeepingHoles(int src, int dst, const std::string& srcShown, const std::string& target,
                       MutableBytes buf) {
  struct stat st;
  if (::fstat(src, &st) != 0) return sysError("stat", srcShown, errno);
  FdOutputStream out(dst, target);
  off_t at = 0;
  while (at < st.st_size) {
    off_t data = ::lseek(src, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // holes to the end
      data = at;                  // no SEEK_DATA here: read everything
    }
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    if (::lseek(src, data, SEEK_SET) < 0 || ::lseek(dst, data, SEEK_SET) < 0) {
      return sysError("read", srcShown, errno);
    }
    while (data < hole) {
      off_t left = hole - data;
      size_t want = left < static_cast<off_t>(buf.size()) ? static_cast<size_t>(left) : buf.size();
      ssize_t n = ::read(src, buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("read", srcShown, errno);
      }
      if (n == 0) break;  // shrank: what is there is what is copied
      if (Error e = out.write(Bytes(buf.data(), static_cast<size_t>(n))); e.failed()) return e;
      data += n;
    }
    if (data < hole) break;
    at = hole;
  }
  // A file ending in a hole gets its length from a truncate, not a write.
  if (::ftruncate(dst, st.st_size) != 0) return sysError("write", target, errno);
  return Error();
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

// A hard link member whose source is a regular file this run made: made
// as a real link to it, both names resolved beneath the root. True when
// linked, or when the name is taken (left alone as for every link); false
// when the source is anything else, to be copied.
Result<bool> linkToMade(const Extraction& x, std::string_view name, const MemberPlan& plan) {
  Parent src;
  openParent(x, plan.linkOpenPath, src);
  struct stat st;
  if (src.err != 0 || ::fstatat(src.at(), src.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || !x.made.madeFile(plan.linkOpenPath)) {
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    Parent dst;
    openParent(x, plan.openPath, dst);
    if (dst.err == ENOENT && attempt == 0) {
      Result<DirectoryAt> parents = makeDirectory(x, name, dst.dir, 0777);
      if (!parents) return failWith(parents.error());
      continue;
    }
    if (dst.err == EXDEV) return failWith(leadsOut(name));
    if (dst.err != 0) return failWith(sysError("link", plan.target, dst.err));
    if (::linkat(src.at(), src.base.c_str(), dst.at(), dst.base.c_str(), 0) == 0) return true;
    if (errno == EEXIST) return true;
    // Where the file system will not link (its link count at its bound, or
    // no hard links at all), a copy will do.
    if (errno == EMLINK || errno == EPERM || errno == EXDEV) return false;
    return failWith(sysError("link", plan.target, errno));
  }
  return false;
}

}  // namespace

void MadeEntries::addDirectory(Id id) {
  MutexLock lock(mu_);
  directories_.add(id);
}

bool MadeEntries::madeDirectory(Id id) {
  MutexLock lock(mu_);
  return directories_.contains(id);
}

void MadeEntries::addFile(std::string_view path) {
  uint64_t h = std::hash<std::string_view>()(path);
  MutexLock lock(mu_);
  files_.add(h);
}

bool MadeEntries::madeFile(std::string_view path) {
  uint64_t h = std::hash<std::string_view>()(path);
  MutexLock lock(mu_);
  return files_.contains(h);
}

void MadeEntries::setLater(Id id, std::string path, uint32_t perm) {
  MutexLock lock(mu_);
  if (auto it = laterIndex_.find(id); it != laterIndex_.end()) laters_[it->second].live = false;
  while (!chain_.empty()) {
    size_t len = laters_[chain_.back()].length;
    if (path.size() > len && path[len] == '/' && path.compare(0, len, chainPath_, 0, len) == 0) {
      break;
    }
    chain_.pop_back();
    if (!chain_.empty()) chainPath_.resize(laters_[chain_.back()].length);
  }
  LaterEntry e{id, perm, true, SIZE_MAX, path.size(), std::string()};
  if (chain_.empty()) {
    e.tail = path;
  } else {
    e.parent = chain_.back();
    e.tail = path.substr(laters_[e.parent].length + 1);
  }
  laterIndex_[id] = laters_.size();
  chain_.push_back(laters_.size());
  laters_.push_back(std::move(e));
  chainPath_ = std::move(path);
}

void MadeEntries::clearLater(Id id) {
  MutexLock lock(mu_);
  if (auto it = laterIndex_.find(id); it != laterIndex_.end()) {
    laters_[it->second].live = false;
    laterIndex_.erase(it);
  }
}

std::string MadeEntries::pathOf(size_t index) const {
  std::string path(laters_[index].length, '\0');
  for (size_t i = index; i != SIZE_MAX; i = laters_[i].parent) {
    const LaterEntry& e = laters_[i];
    size_t at = e.length - e.tail.size();
    path.replace(at, e.tail.size(), e.tail);
    if (e.parent != SIZE_MAX) path[at - 1] = '/';
  }
  return path;
}

Error MadeEntries::applyLater(const std::function<Error(const Later&)>& apply) {
  MutexLock lock(mu_);
  // Deepest first: each is still reachable when its turn comes. Among
  // equals, in the order of their ids.
  std::vector<size_t> depth(laters_.size());
  // (depth, id, index), sorted: deepest first, then by id.
  std::vector<std::tuple<size_t, Id, size_t>> order;
  for (size_t i = 0; i < laters_.size(); ++i) {
    const LaterEntry& e = laters_[i];
    size_t slashes = static_cast<size_t>(std::count(e.tail.begin(), e.tail.end(), '/'));
    depth[i] = e.parent == SIZE_MAX ? slashes : depth[e.parent] + 1 + slashes;
    if (e.live) order.emplace_back(depth[i], e.id, i);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  Error result;
  for (const auto& [d, id, i] : order) {
    result = apply(Later{laters_[i].id, pathOf(i), laters_[i].perm});
    if (result.failed()) break;
  }
  laters_.clear();
  laterIndex_.clear();
  chain_.clear();
  chainPath_.clear();
  return result;
}

Result<Replacement> makeFile(const Extraction& x, std::string_view name, const MemberPlan& plan,
                             FileContent content, bool defer) {
  Result<int> created = createFile(x, name, plan);
  if (!created) return failWith(created.error());
  int fd = *created;
  if (fd == -EEXIST) return writeOver(x, name, plan, content, defer);
  if (fd == -EXDEV) return failWith(leadsOut(name));
  if (fd < 0) return failWith(sysError("open", plan.target, -fd));
  if (Error e = fillNew(x, UniqueFd(fd), plan, content); e.failed()) return failWith(e);
  return Replacement{};
}

Error commitReplacement(const Extraction& x, const Replacement& r) {
  UniqueFd dir(openRel(x, r.dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return sysError("rename", r.target, -dir.get());
  Error e = replaceWith(dir.get(), r);
  if (e.failed()) {
    (void)::unlinkat(dir.get(), r.temp.c_str(), 0);
  } else {
    x.made.addFile(r.path);
  }
  return e;
}

void discardReplacement(const Extraction& x, const Replacement& r) {
  UniqueFd dir(openRel(x, r.dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::unlinkat(dir.get(), r.temp.c_str(), 0);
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
  MadeEntries::Id id{st.st_dev, st.st_ino};
  if (!x.made.madeDirectory(id)) return Error();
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
  if (!plan.linkOpenPath.empty()) {
    Result<bool> linked = linkToMade(x, h.name, plan);
    if (!linked) return linked.error();
    if (*linked) return Error();
  }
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
    return fillNew(x, std::move(out), plan, content);
  }
  // Nor is it readable by anyone who could not read the file: as root it
  // takes the file's owner and group; otherwise, where its group is not the
  // file's (a set-group-id directory), it keeps only the owner's bits.
  Error e;
  struct stat made;
  if (::fstat(out.get(), &made) != 0) {
    e = sysError("stat", plan.target, errno);
  } else if (::geteuid() == 0) {
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) e = sysError("chown", plan.target, errno);
  } else if (made.st_gid != st.st_gid && (p.perm & 077) != 0) {
    if (::fchmod(out.get(), p.perm & 0700 & ~x.umask) != 0) {
      e = sysError("chmod", plan.target, errno);
    }
  }
  if (e.ok()) e = copyKeepingHoles(src.get(), out.get(), plan.linkTarget, plan.target, buf);
  return closeNew(x, std::move(out), plan, std::move(e));
}

Error applyLaterModes(const Extraction& x) {
  // A directory no longer at its place is not ours to change.
  return x.made.applyLater([&x](const MadeEntries::Later& d) -> Error {
    UniqueFd fd(openRel(x, d.path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return Error();
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_dev == d.id.first && st.st_ino == d.id.second) {
      mode_t m = madeDirectoryMode(d.perm, x.umask, st.st_mode);
      if (::fchmodat(fd.get(), ".", m, 0) != 0) {
        return sysError("chmod", shownPath(x, d.path), errno);
      }
    }
    return Error();
  });
}

}  // namespace cairn
