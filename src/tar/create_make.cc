#include "tar/create_make.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tar/create_plan.h"
#include "util/stream.h"

namespace cairn {
namespace {

// An entry whose kind keeps changing under the walk is looked at this many
// times before its last failure ends the run.
constexpr int kStatusAttempts = 3;

bool isArchive(const Walk& w, const struct stat& st) { return w.leftOut.holds(st); }

// The granularity of the times of the file whose status is `st`.
struct timespec timeGranularity(Walk& w, const struct stat& st) {
  if (st.st_ctim.tv_nsec != 0 || st.st_mtim.tv_nsec != 0) {
    w.fineTimesSeen = true;
    w.fineTimesDev = st.st_dev;
  }
  if (w.fineTimesSeen && w.fineTimesDev == st.st_dev) return w.fineGranularity;
  return kCoarseTimeGranularity;
}

// Lists the directory open at `fd` in one pass: names and listed types.
Result<Listing> listDirectory(Walk& w, int fd) {
  Listing l;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, w.listBuf, Walk::kListBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith(sysError("readdirent", errno));
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(w.listBuf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      size_t len = std::strlen(name);
      l.bytes.push_back(static_cast<char>(d->d_type));
      if (d->d_type == DT_REG) ++l.files;
      l.bytes.insert(l.bytes.end(), name, name + len + 1);
    }
  }
  return l;
}

Result<std::string> readLinkTarget(const Walk& w, int dirFd, const char* name,
                                   const struct stat& st) {
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
    if (n < 0) return failWith(sysError("readlink", w.path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // the link grew since its status
  }
}

// Copies exactly `size` bytes, the size the header declared: a file that
// grew since its status gives its first `size` bytes, one that shrank ends
// the run, since its member cannot be completed truthfully. Read straight
// into the output's buffer where it has one, so the bytes are copied once
// and the output's writes stay whole buffers.
Error copyContent(Walk& w, ArchiveWriter& out, int fd, int64_t size) {
  while (size > 0) {
    MutableBytes into = out.contentRoom();
    bool direct = !into.empty();
    if (!direct) {
      size_t want =
          size < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(size) : kCopyChunk;
      into = MutableBytes(w.copyBuf, want);
    }
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", w.path, errno);
    }
    if (n == 0) return Error::fail("read " + w.path + ": file shrank while being archived");
    auto got = static_cast<size_t>(n);
    Error e = direct ? out.commitContent(got) : out.writeContent(into.first(got)).error;
    if (e.failed()) return e;
    size -= n;
  }
  return Error();
}

// Sets w.path to the walk path of entry `name` of level `depth`.
void setEntryPath(Walk& w, size_t depth, std::string_view name, bool directory) {
  // Below the top, a level's path is already clean, so joining a name is
  // appending it.
  if (depth == 0) {
    w.path = childWalkPath(w.top, name, directory);
    return;
  }
  w.path.resize(w.levels[depth].pathLen);
  w.path.push_back('/');
  w.path.append(name);
}

// Sets `name` to the member name of the entry at w.path: for an entry of
// a level below the top, from where that level's names begin; else from
// the whole path, which the top's own join may have tidied.
void setMemberName(const Walk& w, std::string& name) {
  if (w.levels.size() >= 2) {
    name.assign(w.path, w.levels.back().memberStart);
    return;
  }
  name = memberName(w.path);
}

// Writes the header of the member `h`, named here for the entry at w.path.
Error beginNamedMember(Walk& w, ArchiveWriter& out, EntryHeader& h) {
  h.name = std::move(w.memberNameBytes);
  setMemberName(w, h.name);
  Error e = out.beginMember(h);
  w.memberNameBytes = std::move(h.name);
  return e;
}

}  // namespace

Error enterDirectory(Walk& w, ArchiveWriter& out, UniqueFd fd, const struct stat& st) {
  EntryHeader h = headerFromStat(st);
  if (Error e = beginNamedMember(w, out, h); e.failed()) return e;
  Result<Listing> l = listDirectory(w, fd.get());
  if (!l) return l.error();
  Level level;
  level.fd = std::move(fd);
  level.pathLen = w.path.size();
  level.memberStart = childMemberStart(w.path);
  level.listing = std::move(*l);
  w.levels.push_back(std::move(level));
  return Error();
}

Error writeMember(Walk& w, ArchiveWriter& out, int dirFd, const char* name, const OpenedEntry& e) {
  const struct stat& st = *e.st;
  if (isArchive(w, st)) return Error();  // the archive being written: left out
  EntryHeader h = headerFromStat(st);
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK: {
      Result<std::string> target = readLinkTarget(w, dirFd, name, st);
      if (!target) return target.error();
      h.linkname = std::move(*target);
      break;
    }
    case S_IFCHR:
    case S_IFBLK:
      h.devmajor = major(st.st_rdev);
      h.devminor = minor(st.st_rdev);
      break;
    default:
      break;
  }
  if (Error err = beginNamedMember(w, out, h); err.failed()) return err;
  if (h.size == 0) return Error();
  if (e.ahead != nullptr) {
    return out.lendContent(Bytes(e.ahead, static_cast<size_t>(h.size)), *e.returned);
  }
  if (e.fd >= 0) return copyContent(w, out, e.fd, h.size);
  return Error();
}

namespace {

// Opens `name` at its turn. The walk's files waiting to be closed, and
// workers reading ahead, each hold a descriptor for a moment, so a walk
// that meets the descriptor limit closes its own, then has the workers let
// go of theirs, trying once more after each: it fails only where a run
// holding no more than its levels would.
UniqueFd openAtTurn(Walk& w, const TurnHooks& beside, int dirFd, const char* name, int flags) {
  UniqueFd fd(::openat(dirFd, name, flags));
  auto atLimit = [&fd] { return !fd.valid() && (errno == EMFILE || errno == ENFILE); };
  if (atLimit() && w.doneWith.size() > 0) {
    w.doneWith.flush();
    fd.reset(::openat(dirFd, name, flags));
  }
  if (atLimit()) {
    int err = errno;
    if (!beside.freeDescriptors()) {
      errno = err;  // reported as the open met it
      return fd;
    }
    fd.reset(::openat(dirFd, name, flags));
  }
  return fd;
}

// The member of a regular file at its turn, counted first for whatever
// works beside the walk.
Error writeFileAtTurn(Walk& w, ArchiveWriter& out, const TurnHooks& beside, int dirFd,
                      const char* name, const OpenedEntry& e) {
  if (S_ISREG(e.st->st_mode) && !isArchive(w, *e.st)) beside.fileAtTurn(e.st->st_size);
  return writeMember(w, out, dirFd, name, e);
}

}  // namespace

Error archiveEntry(Walk& w, ArchiveWriter& out, const TurnHooks& beside, unsigned char listedType,
                   const char* name, const OpenedEntry* ahead) {
  size_t depth = w.levels.size() - 1;
  int dirFd = w.levels[depth].fd.get();
  struct stat st;
  if (ahead != nullptr) {
    // Its status is taken again now, without following a link: anything
    // but the entry that was read is archived afresh, as if nothing had
    // been read ahead, and a failure here is met again, and reported, by
    // the steps below.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Error();  // gone by its turn: left out
    } else if (sameEntry(*ahead->st, st) &&
               readAheadUsable(st.st_ctim, ahead->readAt, timeGranularity(w, st))) {
      setEntryPath(w, depth, name, false);
      return writeFileAtTurn(w, out, beside, dirFd, name, *ahead);
    }
  }
  EntryStep step = firstStep(listedType);
  for (int attempt = 1;; ++attempt) {
    bool retry = attempt < kStatusAttempts;
    switch (step) {
      case EntryStep::kOpenDirectory: {
        setEntryPath(w, depth, name, true);
        UniqueFd fd = openAtTurn(w, beside, dirFd, name, kOpenDirFlags);
        if (!fd.valid()) {
          if (errno == ENOENT) return Error();  // gone: left out
          if ((errno == ENOTDIR || errno == ELOOP) && retry) {
            step = EntryStep::kTakeStatus;  // no longer a directory
            continue;
          }
          return sysError("open", w.path, errno);
        }
        if (statFd(fd.get(), &st) != 0) return sysError("stat", w.path, errno);
        return enterDirectory(w, out, std::move(fd), st);
      }
      case EntryStep::kOpenFile: {
        setEntryPath(w, depth, name, false);
        UniqueFd fd = openAtTurn(w, beside, dirFd, name, kOpenFileFlags);
        if (!fd.valid()) {
          if (errno == ENOENT) return Error();
          if ((errno == ELOOP || errno == ENXIO) && retry) {
            step = EntryStep::kTakeStatus;  // a link or a socket now
            continue;
          }
          return sysError("open", w.path, errno);
        }
        if (statFd(fd.get(), &st) != 0) return sysError("stat", w.path, errno);
        if (S_ISDIR(st.st_mode)) {
          setEntryPath(w, depth, name, true);
          return enterDirectory(w, out, std::move(fd), st);
        }
        Error err = writeFileAtTurn(w, out, beside, dirFd, name, OpenedEntry::opened(st, fd.get()));
        w.doneWith.add(std::move(fd));
        return err;
      }
      case EntryStep::kTakeStatus:
        setEntryPath(w, depth, name, false);
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return Error();
          return sysError("lstat", w.path, errno);
        }
        step = stepForStatus(st.st_mode);
        continue;
      case EntryStep::kHeaderOnly:
        return writeMember(w, out, dirFd, name, OpenedEntry::statusOnly(st));
      case EntryStep::kLeaveOut:
        return Error();
    }
  }
}

}  // namespace cairn
