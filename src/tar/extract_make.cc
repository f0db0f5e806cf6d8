#include "tar/extract_make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "tar/beneath.h"
#include "tar/makedirs.h"
#include "tar/tar.h"
#include "util/fd.h"
#include "util/path.h"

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

Result<UniqueFd> openRel(const Extraction& x, const std::string& rel, int flags, mode_t mode = 0) {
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
  DirAndBase at = splitDirBase(rel);
  p.base = at.base;
  if (!at.hasDir) return;
  p.dir = at.dir;
  Result<UniqueFd> fd = openRel(x, p.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd) {
    p.fd = std::move(*fd);
  } else {
    p.err = fd.error().errnum();
  }
}

// "mkdir P: not a directory" for the nearest ancestor of `rel` (or `rel`
// itself) that exists: the one in the way.
Error notADirectory(const Extraction& x, const std::string& rel) {
  size_t there = openLongestPrefix(AT_FDCWD, rel, O_PATH | O_CLOEXEC, x.beneath).length;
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
    size_t failedAt = 0;
    Error e = makeMissingDirectories(
        AT_FDCWD, p.dir, 0777, x.beneath, [&x](const struct stat& st) { x.made.addDirectory(st); },
        [&x](std::string_view dir) { return shownPath(x, dir); }, &failedAt);
    if (e.failed()) {
      if (e.errnum() == EXDEV) return failWith(leadsOut(name));
      if (e.errnum() == ENOTDIR) return failWith(notADirectory(x, p.dir.substr(0, failedAt)));
      return failWith(std::move(e));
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
    x.made.addDirectory(st);
    return at;
  }
  int err = errno;
  if (err != EEXIST) return failWith(sysError("mkdir", shownPath(x, rel), err));
  // Something is there: a directory will do, or a link to one beneath.
  Result<UniqueFd> fd = openRel(x, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd) {
    if (wantExisting) at.existing = std::move(*fd);
    return at;
  }
  if (errnoOf(fd) == EXDEV) return failWith(leadsOut(name));
  return failWith(sysError("mkdir", shownPath(x, rel), takenNameError(errnoOf(fd))));
}

// A new file at the member's name: one openat2 when the name is free and
// its parents exist; missing parents are made and the create tried once
// more. nullopt when the name is taken.
Result<std::optional<UniqueFd>> createFile(const Extraction& x, std::string_view name,
                                           const MemberPlan& plan) {
  Result<UniqueFd> fd = openRel(x, plan.openPath, kCreateNew, plan.perm);
  DirAndBase at = splitDirBase(plan.openPath);
  if (errnoOf(fd) == ENOENT && at.hasDir) {
    Result<DirectoryAt> parents = makeDirectory(x, name, std::string(at.dir), 0777);
    if (!parents) return failWith(parents.error());
    fd = openRel(x, plan.openPath, kCreateNew, plan.perm);
  }
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  if (errnoOf(fd) == EEXIST) return std::optional<UniqueFd>();
  if (errnoOf(fd) == EXDEV) return failWith(leadsOut(name));
  return failWith(sysError("open", plan.target, errnoOf(fd)));
}

// Closes a file this member created, `e` being how filling it went, and
// notes it as made by this run; on a failure the file goes, so nothing
// half-written stands under the member's name.
Error closeNew(const Extraction& x, UniqueFd fd, const MemberPlan& plan, Error e) {
  // What the file is: its identity for the record, or on a failure, the
  // file to remove and no other.
  struct stat mine;
  bool known = ::fstat(fd.get(), &mine) == 0;
  int closed = ::close(fd.release());
  if (e.ok() && closed == 0) {
    if (known) x.made.addFile(x.made.fileKey(plan.openPath, mine));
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

// New content for the entry at the member's name, which is taken: a file
// this run made is made again, anything else dealt with as decideExisting
// says, its replacement written beside it (writeBeside).
Result<Replacement> writeOver(const Extraction& x, std::string_view name, const MemberPlan& plan,
                              FileContent& content, const Deferral* defer) {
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
    UniqueFd fd(::openat(dirFd, base, kCreateNew, plan.perm));
    if (!fd.valid()) return failWith(sysError("open", target, errno));
    if (Error e = fillNew(x, std::move(fd), plan, content); e.failed()) return failWith(e);
    return Replacement{};
  }
  bool isInput = x.inputKnown && st.st_dev == x.inputDev && st.st_ino == x.inputIno;
  // A file this run made holds no one's old content: the new one takes the
  // member's bits, as a new file does. It is still replaced through a
  // temporary, so that after a failure it is what it was, whatever ran
  // beside the reading thread.
  bool made = S_ISREG(st.st_mode) && !isInput && x.made.madeFile(x.made.fileKey(plan.openPath, st));
  // A regular file this process may write keeps its owner and permission
  // bits, less set-user and set-group-id: those are not the new content's
  // to inherit. Anything else is replaced by a file made afresh.
  bool keep = false;
  switch (made ? ExistingAction::kReplace : decideExisting(st.st_mode, st.st_nlink, isInput)) {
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
  ReplacedEntry e{dirFd,
                  p.dir.empty() ? std::string(1, '.') : p.dir,
                  p.base,
                  st,
                  keep,
                  made,
                  p.fd.valid() ? &p.fd : nullptr};
  return writeBeside(x, e, plan, content, defer);
}

// What is at a hard link's source, opened without following a link there
// and without opening it for anything (O_PATH: a device's open has
// effects, and the run's own file may deny reading): `fd` not valid when
// nothing could be opened.
struct LinkSource {
  UniqueFd fd;
  struct stat st {};
  bool regular() const { return fd.valid() && S_ISREG(st.st_mode); }
};

LinkSource openLinkSource(const Extraction& x, const std::string& rel) {
  LinkSource src;
  Result<UniqueFd> fd = openRel(x, rel, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd && ::fstat(fd->get(), &src.st) == 0) src.fd = std::move(*fd);
  return src;
}

// The file `src` holds, opened again for reading: through /proc, which
// gives that very file; without /proc, by name, and only if the name still
// leads to it. Not valid when it cannot be read.
UniqueFd openToCopy(const Extraction& x, const std::string& rel, const LinkSource& src) {
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", src.fd.get());
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::open(proc, kRead));
  if (!fd.valid() && errno == ENOENT) {
    Result<UniqueFd> byName = openRel(x, rel, kRead | O_NOFOLLOW);
    if (byName) fd = std::move(*byName);
  }
  struct stat now;
  if (!fd.valid() || ::fstat(fd.get(), &now) != 0 || now.st_dev != src.st.st_dev ||
      now.st_ino != src.st.st_ino) {
    return UniqueFd();
  }
  return fd;
}

// Links the file open at `fd` (O_PATH) as `name` in `dirFd`: by the
// descriptor where the process may (CAP_DAC_READ_SEARCH), else through its
// /proc link. Returns 0 or the error number.
int linkDescriptor(int fd, int dirFd, const char* name) {
  if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, dirFd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// A hard link member whose source is `src`, a regular file this run made:
// made as a real link to that very file, whatever its name leads to by
// now, the member's name resolved beneath the root. True when linked, or
// when the name is taken (left alone as for every link); false when the
// file system will not link it, to be copied.
Result<bool> linkToMade(const Extraction& x, std::string_view name, const MemberPlan& plan,
                        const LinkSource& src) {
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
    int err = linkDescriptor(src.fd.get(), dst.at(), dst.base.c_str());
    if (err == 0 || err == EEXIST) return true;
    // Where the file system will not link (its link count at its bound, no
    // hard links at all, no /proc to link through) or the file has no name
    // left, a copy will do.
    if (err == EMLINK || err == EPERM || err == EXDEV || err == ENOENT) return false;
    return failWith(sysError("link", plan.target, err));
  }
  return false;
}

// A new copy is its owner's alone from the first byte: the access ACL it
// took from its directory's default goes, and its bits are the owner's.
Error ownersOnly(int fd, mode_t perm, const std::string& target) {
  if (::fremovexattr(fd, "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != EOPNOTSUPP) {
    return sysError("removexattr", target, errno);
  }
  if (::fchmod(fd, perm & 0700) != 0) return sysError("chmod", target, errno);
  return Error();
}

}  // namespace

Result<Replacement> makeFile(const Extraction& x, std::string_view name, const MemberPlan& plan,
                             FileContent content, const Deferral* defer) {
  Result<std::optional<UniqueFd>> created = createFile(x, name, plan);
  if (!created) return failWith(created.error());
  if (!*created) return writeOver(x, name, plan, content, defer);
  if (Error e = fillNew(x, std::move(**created), plan, content); e.failed()) return failWith(e);
  return Replacement{};
}

Error makeDirectoryMember(const Extraction& x, std::string_view name, const MemberPlan& plan,
                          std::optional<MadeEntries::Id>* made) {
  // Made afresh in the common case; what was there is looked at after.
  Result<DirectoryAt> at = makeDirectory(x, name, plan.openPath, plan.makePerm, true);
  if (!at) return at.error();
  if (at->made) {
    if (made != nullptr) *made = at->id;
    if (plan.later) x.made.setLater(at->id, plan.openPath, plan.perm);
    return Error();
  }
  // It exists. Only a directory this run made takes the recorded bits.
  struct stat st;
  if (::fstat(at->existing.get(), &st) != 0) return sysError("stat", plan.target, errno);
  MadeEntries::Id id{st.st_dev, st.st_ino};
  if (!x.made.madeDirectory(st)) return Error();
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
               const MemberPlan& plan, MutableBytes buf, CopyBudget& copies) {
  LinkSource src;
  if (!plan.linkOpenPath.empty()) src = openLinkSource(x, plan.linkOpenPath);
  if (src.regular() && x.made.madeFile(x.made.fileKey(plan.linkOpenPath, src.st))) {
    Result<bool> linked = linkToMade(x, h.name, plan, src);
    if (!linked) return linked.error();
    if (*linked) return Error();
  }
  // Anything else at the source's name is not the run's: a regular file is
  // copied, with only the owner's bits of those the member and the file
  // allow; anything else gives the member its own content.
  UniqueFd from;
  if (src.regular()) from = openToCopy(x, plan.linkOpenPath, src);
  src.fd.reset();  // its status is all the copy needs of it now
  MemberPlan p = plan;
  if (from.valid()) p.perm &= static_cast<uint32_t>(src.st.st_mode) & 0700;
  Result<std::optional<UniqueFd>> created = createFile(x, h.name, p);
  if (!created) return created.error();
  if (!*created) return Error();  // the name is taken: left alone
  UniqueFd out = std::move(**created);
  if (!from.valid()) {
    FileContent content = FileContent::fromArchive(reader, buf);
    return fillNew(x, std::move(out), plan, content);
  }
  Error e = ownersOnly(out.get(), p.perm & ~x.umask, plan.target);
  if (e.ok()) {
    e = copyKeepingHoles(from.get(), out.get(), plan.linkTarget, plan.target, buf, copies, h.name);
  }
  return closeNew(x, std::move(out), plan, std::move(e));
}

Error applyLaterModes(const Extraction& x) {
  // A directory no longer at its place is not ours to change.
  return x.made.applyLater([&x](const MadeEntries::Later& d) -> Error {
    Result<UniqueFd> fd = openRel(x, d.path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return Error();
    struct stat st;
    if (::fstat(fd->get(), &st) == 0 && st.st_dev == d.id.first && st.st_ino == d.id.second) {
      mode_t m = madeDirectoryMode(d.perm, x.umask, st.st_mode);
      if (::fchmodat(fd->get(), ".", m, 0) != 0) {
        return sysError("chmod", shownPath(x, d.path), errno);
      }
    }
    return Error();
  });
}

}  // namespace cairn
