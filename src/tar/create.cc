#include "tar/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/writer.h"
#include "tar/archive_output.h"
#include "tar/tar.h"
#include "util/diag.h"
#include "util/error.h"
#include "util/path.h"
#include "util/stream.h"
#include "util/workers.h"

namespace cairn {
namespace {

constexpr size_t kListBuffer = 4096;

// Regular files are opened without following a link (a link swapped in
// since the listing fails with ELOOP and is archived as a link), without
// waiting for a writer (a FIFO swapped in) and without becoming the
// controlling terminal (a tty swapped in).
constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An entry whose kind keeps changing under the walk is looked at this many
// times before its last failure ends the run.
constexpr int kStatusAttempts = 3;

// One directory's entries as the listing gave them. For each entry the
// buffer holds its listed type (one byte), its name and a NUL, so an entry
// costs its name and two bytes; its status is taken only at its turn.
struct Listing {
  std::vector<char> bytes;
  size_t next = 0;
  size_t files = 0;  // entries listed as regular files
};

// Worker threads open and read small regular files a little ahead of the
// walk, within these bounds; the walk still writes every member at its turn.
// Larger files, and any file whose read ahead did not give it whole, are
// read at their turn as without workers.
constexpr size_t kAheadFiles = 256;
constexpr size_t kAheadBytes = 16 << 20;
constexpr int64_t kAheadFileBytes = 256 << 10;
constexpr size_t kAheadBatch = 8;
// A directory of fewer files is read at each file's turn: handing a few
// files over costs more than reading them.
constexpr size_t kAheadMinFiles = 16;
// Past three workers the walk, which writes the archive, is the limit, and
// more workers only add to the handing over (bench/README.md, scaling).
constexpr int kReadAheadWorkers = 3;
// Unless the walk spends most of its time waiting for files the workers are
// still reading: then the disk sets the pace (a cold page cache, a slow
// device), and more reads in flight repay their threads. Looked at every
// kWaitWindow files, a worker at a time; with the files cached the walk
// waits about a quarter of its time.
constexpr int kReadAheadWorkersMost = 14;
constexpr size_t kWaitWindow = 256;
using Clock = std::chrono::steady_clock;

// One regular file read ahead of its turn. Whoever moves `state` from
// kQueued first does it: a worker reads it ahead, or the walk, when its turn
// comes before any worker got to it, takes it back and reads it at its turn.
// The walk looks at what a worker read only once the state is kDone.
enum PrefetchState : int { kQueued, kReading, kDone, kTakenBack };
struct Prefetch {
  size_t offset = 0;  // the entry's place in its level's listing
  std::atomic<int> state{kQueued};
  bool whole = false;  // a regular file, not the archive, read to its size
  struct stat st {};
  std::unique_ptr<uint8_t[]> data;
};

struct ReadAhead {
  explicit ReadAhead(int workers) : pool(workers) {}
  WorkerPool pool;
  ByteBudget budget{kAheadBytes};
};

// A directory on the path from the source to the entry being archived.
struct Level {
  int fd;
  size_t pathLen;  // length of its walk path (levels below the top)
  Listing listing;
  // Files of this level read ahead, in listing order, and where in the
  // listing the next candidate starts.
  // (A vector and the index of its first live entry: a deque's move may
  // throw, so levels could not move inside their own vector.)
  // Shared with the worker's job, which may still hold one the walk took
  // back.
  std::vector<std::shared_ptr<Prefetch>> ahead;
  size_t aheadFirst = 0;
  size_t aheadNext = 0;
};

// What the walk shares across its levels.
struct Walk {
  ArchiveWriter* writer;
  // The workers, started at the first directory worth reading ahead in, so
  // a run that never needs them never starts them; none when the tool works
  // alone (readAheadWorkers 0).
  int readAheadWorkers = 0;
  int readAheadMost = 0;
  std::unique_ptr<ReadAhead> readAhead;
  // Files met at their turn since the window started, and how long of it
  // the walk waited for workers.
  size_t windowFiles = 0;
  Clock::time_point windowStart;
  Clock::duration waited{};
  // Files archived at their turn, and how many of them were small enough to
  // read ahead: the workers start only once small files are most of what
  // the tree holds. Threads beside it slow the walk's own system calls
  // measurably, which only many small files repay.
  size_t filesAtTurn = 0;
  size_t smallFilesAtTurn = 0;
  dev_t archiveDev = 0;
  ino_t archiveIno = 0;
  std::string top;   // the source as typed
  std::string path;  // walk path of the entry at hand
  // The walk's own stack, one level per open directory, so depth is bounded
  // by the descriptors the process may hold, never by the call stack.
  std::vector<Level> levels;
  uint8_t copyBuf[kCopyChunk];
  // getdents64 places 8-aligned records; reading them needs an aligned buffer.
  alignas(struct dirent64) uint8_t listBuf[kListBuffer];
};

// What a failure leaves: a temporary goes; written in place or directly,
// the archive keeps what was written so far. A failure of this flush cannot
// be reported, since the run prints the diagnostic of the first one.
struct FailedOutput {
  ArchiveOutput* out;
  BufferedOutputStream* buffered;
};
void leaveArchive(void* arg) {
  auto* f = static_cast<FailedOutput*>(arg);
  if (!writesTemporary(*f->out)) (void)f->buffered->flush();
  abandonArchiveOutput(*f->out);
}

// Sets w.path to the walk path of entry `name` of level `depth`. Below the
// top, a level's path is already clean, so joining a name is appending it.
void setEntryPath(Walk& w, size_t depth, std::string_view name, bool directory) {
  if (depth == 0) {
    w.path = childWalkPath(w.top, name, directory);
    return;
  }
  w.path.resize(w.levels[depth].pathLen);
  w.path.push_back('/');
  w.path.append(name);
}

bool isArchive(const Walk& w, const struct stat& st) {
  return st.st_dev == w.archiveDev && st.st_ino == w.archiveIno;
}

// Lists the directory open at `fd` in one pass: names and listed types.
Listing listDirectory(Walk& w, int fd) {
  Listing l;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, w.listBuf, kListBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failRun(sysError("readdirent", errno));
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

// Writes the header of the directory open at `fd`, whose status is `st` and
// walk path w.path, lists it and makes it the walk's innermost level.
void enterDirectory(Walk& w, int fd, const struct stat& st) {
  EntryHeader h = headerFromStat(st);
  h.name = memberName(w.path);
  checkError(w.writer->beginMember(h));
  Listing l = listDirectory(w, fd);
  w.levels.push_back(Level{fd, w.path.size(), std::move(l), {}, 0, 0});
}

std::string readLinkTarget(Walk& w, int dirFd, const char* name, const struct stat& st) {
  std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
    if (n < 0) failRun(sysError("readlink", w.path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // the link grew since its status
  }
}

// Copies exactly `size` bytes, the size the header declared: a file that
// grew since its status gives its first `size` bytes, one that shrank ends
// the run, since its member cannot be completed truthfully.
void copyContent(Walk& w, int fd, int64_t size) {
  while (size > 0) {
    size_t want = size < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(size) : kCopyChunk;
    ssize_t n = ::read(fd, w.copyBuf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      failRun(sysError("read", w.path, errno));
    }
    if (n == 0) failRun(Error::fail("read " + w.path + ": file shrank while being archived"));
    checkError(w.writer->writeContent(Bytes(w.copyBuf, static_cast<size_t>(n))).error);
    size -= n;
  }
}

// The member of a non-directory whose status is `st`; `fd` is the entry
// opened, or -1 when only its status was taken (links, devices, FIFOs).
void archiveNonDirectory(Walk& w, int dirFd, const char* name, int fd, const struct stat& st) {
  if (isArchive(w, st)) return;  // the archive being written: left out
  if (S_ISREG(st.st_mode)) {
    ++w.filesAtTurn;
    if (st.st_size <= kAheadFileBytes) ++w.smallFilesAtTurn;
  }
  EntryHeader h = headerFromStat(st);
  h.name = memberName(w.path);
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK:
      h.linkname = readLinkTarget(w, dirFd, name, st);
      break;
    case S_IFCHR:
    case S_IFBLK:
      h.devmajor = major(st.st_rdev);
      h.devminor = minor(st.st_rdev);
      break;
    default:
      break;
  }
  checkError(w.writer->beginMember(h));
  if (fd >= 0 && h.size > 0) copyContent(w, fd, h.size);
}

// One entry of the innermost level, at its turn: its status is taken now,
// and what is there now is what its member describes.
void archiveEntry(Walk& w, unsigned char listedType, const char* name) {
  size_t depth = w.levels.size() - 1;
  int dirFd = w.levels[depth].fd;
  EntryStep step = firstStep(listedType);
  struct stat st;
  for (int attempt = 1;; ++attempt) {
    bool retry = attempt < kStatusAttempts;
    switch (step) {
      case EntryStep::kOpenDirectory: {
        setEntryPath(w, depth, name, true);
        int fd = ::openat(dirFd, name, kOpenDirFlags);
        if (fd < 0) {
          if (errno == ENOENT) return;  // gone: left out
          if ((errno == ENOTDIR || errno == ELOOP) && retry) {
            step = EntryStep::kTakeStatus;  // no longer a directory
            continue;
          }
          failRun(sysError("open", w.path, errno));
        }
        if (::fstat(fd, &st) != 0) failRun(sysError("stat", w.path, errno));
        enterDirectory(w, fd, st);
        return;
      }
      case EntryStep::kOpenFile: {
        setEntryPath(w, depth, name, false);
        int fd = ::openat(dirFd, name, kOpenFileFlags);
        if (fd < 0) {
          if (errno == ENOENT) return;
          if (errno == ELOOP && retry) {
            step = EntryStep::kTakeStatus;  // a link now
            continue;
          }
          failRun(sysError("open", w.path, errno));
        }
        if (::fstat(fd, &st) != 0) failRun(sysError("stat", w.path, errno));
        if (S_ISDIR(st.st_mode)) {
          setEntryPath(w, depth, name, true);
          enterDirectory(w, fd, st);
          return;
        }
        archiveNonDirectory(w, dirFd, name, fd, st);
        ::close(fd);
        return;
      }
      case EntryStep::kTakeStatus:
        setEntryPath(w, depth, name, false);
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) return;
          failRun(sysError("lstat", w.path, errno));
        }
        step = stepForStatus(st.st_mode);
        continue;
      case EntryStep::kHeaderOnly:
        archiveNonDirectory(w, dirFd, name, -1, st);
        return;
    }
  }
}

// Runs on a worker: opens and reads the file `name` of directory `dirFd` as
// its turn would, and keeps it only when it is a regular file read whole.
void readFileAhead(ReadAhead& ra, int dirFd, const char* name, dev_t archiveDev, ino_t archiveIno,
                   Prefetch& p) {
  int queued = kQueued;
  if (!p.state.compare_exchange_strong(queued, kReading, std::memory_order_acquire)) return;
  int fd = ::openat(dirFd, name, kOpenFileFlags);
  if (fd >= 0) {
    struct stat& st = p.st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kAheadFileBytes &&
        !(st.st_dev == archiveDev && st.st_ino == archiveIno)) {
      auto size = static_cast<size_t>(st.st_size);
      if (size == 0) {
        p.whole = true;
      } else if (ra.budget.tryTake(size)) {
        p.data = std::make_unique_for_overwrite<uint8_t[]>(size);
        size_t got = 0;
        while (got < size) {
          ssize_t n = ::read(fd, p.data.get() + got, size - got);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        p.whole = got == size;
        if (!p.whole) {
          p.data.reset();
          ra.budget.give(size);
        }
      }
    }
    ::close(fd);
  }
  p.state.store(kDone, std::memory_order_release);
  p.state.notify_one();
}

// Hands the next regular files of `level` to the workers, up to the window.
void scheduleReadAhead(Walk& w, Level& level) {
  const std::vector<char>& bytes = level.listing.bytes;
  if (level.aheadNext < level.listing.next) level.aheadNext = level.listing.next;
  // Refilled in bulk once half the window is taken, and handed over a few
  // files to a job, so workers and walk meet on the pool's lock seldom.
  if (level.listing.files < kAheadMinFiles) return;
  if (!w.readAhead &&
      (w.smallFilesAtTurn < kAheadMinFiles || 2 * w.smallFilesAtTurn < w.filesAtTurn)) {
    return;
  }
  size_t live = level.ahead.size() - level.aheadFirst;
  if (live > kAheadFiles / 2 || level.aheadNext == bytes.size()) return;
  if (level.aheadFirst > 0) {
    level.ahead.erase(level.ahead.begin(),
                      level.ahead.begin() + static_cast<ptrdiff_t>(level.aheadFirst));
    level.aheadFirst = 0;
  }
  if (!w.readAhead) {
    w.readAhead = std::make_unique<ReadAhead>(w.readAheadWorkers);
    w.windowStart = Clock::now();
  }
  ReadAhead* ra = w.readAhead.get();
  int dirFd = level.fd;
  dev_t dev = w.archiveDev;
  ino_t ino = w.archiveIno;
  std::vector<std::pair<const char*, std::shared_ptr<Prefetch>>> batch;
  auto submit = [&] {
    if (batch.empty()) return;
    ra->pool.submit([=, files = std::move(batch)] {
      for (const auto& [name, p] : files) readFileAhead(*ra, dirFd, name, dev, ino, *p);
    });
    batch.clear();
  };
  while (level.ahead.size() < kAheadFiles && level.aheadNext < bytes.size()) {
    size_t offset = level.aheadNext;
    auto type = static_cast<unsigned char>(bytes[offset]);
    const char* name = bytes.data() + offset + 1;
    level.aheadNext += std::strlen(name) + 2;
    if (type != DT_REG) continue;
    auto p = std::make_shared<Prefetch>();
    p->offset = offset;
    batch.emplace_back(name, p);
    level.ahead.push_back(std::move(p));
    if (batch.size() == kAheadBatch) submit();
  }
  submit();
}

// Adds a worker at the end of a window in which the walk waited for the
// workers more than half of the time.
void growReadAhead(Walk& w) {
  if (++w.windowFiles < kWaitWindow) return;
  Clock::time_point now = Clock::now();
  if (2 * w.waited > now - w.windowStart && w.readAhead->pool.threads() < w.readAheadMost) {
    w.readAhead->pool.addThread();
  }
  w.windowFiles = 0;
  w.windowStart = now;
  w.waited = {};
}

// Writes the entry at `offset` of the innermost level from what a worker
// read, if it read it whole; false when the turn must read it itself.
bool takeReadAhead(Walk& w, size_t offset, const char* name) {
  Level& level = w.levels.back();
  if (level.aheadFirst == level.ahead.size() || level.ahead[level.aheadFirst]->offset != offset) {
    return false;
  }
  std::shared_ptr<Prefetch> p = std::move(level.ahead[level.aheadFirst++]);
  growReadAhead(w);
  int queued = kQueued;
  if (p->state.compare_exchange_strong(queued, kTakenBack, std::memory_order_acquire)) {
    return false;  // no worker got to it: read at its turn, without waiting
  }
  if (p->state.load(std::memory_order_acquire) != kDone) {
    Clock::time_point start = Clock::now();
    for (int now = p->state.load(std::memory_order_acquire); now != kDone;
         now = p->state.load(std::memory_order_acquire)) {
      p->state.wait(now, std::memory_order_acquire);
    }
    w.waited += Clock::now() - start;
  }
  if (!p->whole) return false;
  setEntryPath(w, w.levels.size() - 1, name, false);
  EntryHeader h = headerFromStat(p->st);
  h.name = memberName(w.path);
  checkError(w.writer->beginMember(h));
  auto size = static_cast<size_t>(h.size);
  if (size > 0) {
    checkError(w.writer->writeContent(Bytes(p->data.get(), size)).error);
    w.readAhead->budget.give(size);
  }
  return true;
}

// Raises the soft limit on open descriptors to the hard one: the walk holds
// one per level. Should that fail, the walk goes on under the lower limit
// and a tree too deep for it fails on the open that meets it.
void raiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

void walkTar(Walk& w) {
  // The source itself follows links, so a link to a directory is walked
  // through; it never blocks, so a FIFO source fails on its listing like
  // any other source that is not a directory.
  w.path = w.top;
  int fd = ::open(w.top.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) failRun(sysError("open", w.top, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) failRun(sysError("stat", w.top, errno));
  enterDirectory(w, fd, st);

  while (!w.levels.empty()) {
    Listing& l = w.levels.back().listing;
    if (l.next == l.bytes.size()) {
      ::close(w.levels.back().fd);
      w.levels.pop_back();
      continue;
    }
    // The name stays valid while levels are added: the listing's bytes do
    // not move when its level does.
    if (w.readAheadWorkers > 0) scheduleReadAhead(w, w.levels.back());
    auto type = static_cast<unsigned char>(l.bytes[l.next]);
    const char* name = l.bytes.data() + l.next + 1;
    size_t offset = l.next;
    l.next += std::strlen(name) + 2;
    if (w.readAhead && takeReadAhead(w, offset, name)) continue;
    archiveEntry(w, type, name);
  }
}

}  // namespace

// Directories and files are named differently on purpose, and the names
// show it: a directory's path is joined and cleaned, so "./data" walks as
// "data/sub", while a file's is the parent's path, '/' and its name with
// nothing cleaned, so "data/" gives "data//f". Archives made so far carry
// exactly these names, and the tools that compare them rely on it.
std::string childWalkPath(std::string_view parent, std::string_view name, bool directory) {
  if (directory) return joinPath({parent, name});
  std::string path(parent);
  path.push_back('/');
  path.append(name);
  return path;
}

std::string memberName(std::string_view walkPath) {
  // The leading run of "", "." and ".." elements goes up to its last "..";
  // a run without ".." (as in "./data") stays.
  size_t cut = 0;
  size_t i = 0;
  while (i <= walkPath.size()) {
    size_t end = walkPath.find('/', i);
    if (end == std::string_view::npos) end = walkPath.size();
    std::string_view elem = walkPath.substr(i, end - i);
    if (elem == "..") {
      cut = end;
    } else if (!elem.empty() && elem != ".") {
      break;
    }
    i = end + 1;
  }
  walkPath.remove_prefix(cut);
  size_t skip = walkPath.find_first_not_of('/');
  if (skip == std::string_view::npos) return "";
  return std::string(walkPath.substr(skip));
}

EntryHeader headerFromStat(const struct stat& st) {
  EntryHeader h;
  int64_t type = kModeRegular;
  h.typeflag = kTypeRegular;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      type = kModeDirectory;
      h.typeflag = kTypeDirectory;
      break;
    case S_IFLNK:
      type = kModeSymlink;
      h.typeflag = kTypeSymlink;
      break;
    case S_IFCHR:
      type = kModeCharDevice;
      h.typeflag = kTypeCharDevice;
      break;
    case S_IFBLK:
      type = kModeBlockDevice;
      h.typeflag = kTypeBlockDevice;
      break;
    case S_IFIFO:
      type = kModeFifo;
      h.typeflag = kTypeFifo;
      break;
    case S_IFSOCK:
      type = kModeSocket;
      h.typeflag = '\0';
      break;
    default:
      break;
  }
  h.mode = (st.st_mode & 07777) | type;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.size = type == kModeRegular ? st.st_size : 0;
  h.mtime = TimePoint{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)};
  h.atime = TimePoint{st.st_atim.tv_sec, static_cast<int32_t>(st.st_atim.tv_nsec)};
  h.ctime = TimePoint{st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec)};
  return h;
}

EntryStep firstStep(unsigned char listedType) {
  switch (listedType) {
    case DT_DIR:
      return EntryStep::kOpenDirectory;
    case DT_REG:
    case DT_SOCK:
      return EntryStep::kOpenFile;
    default:  // links, devices, FIFOs, and file systems that do not say
      return EntryStep::kTakeStatus;
  }
}

EntryStep stepForStatus(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryStep::kOpenDirectory;
    case S_IFLNK:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
      return EntryStep::kHeaderOnly;
    default:  // regular files, sockets and unknown kinds
      return EntryStep::kOpenFile;
  }
}

void tarDir(const std::string& archive, const std::string& source) {
  if (!hasTarSuffix(archive)) fatal(kInvalidTarName);
  raiseOpenFileLimit();
  ArchiveOutput out = checked(openArchiveOutput(archive));
  int fd = out.fd;

  FdOutputStream file(fd, archive);
  auto buffered = std::make_unique<BufferedOutputStream>(file);
  FailedOutput failed{&out, buffered.get()};
  setBeforeExit(leaveArchive, &failed);
  ArchiveWriter writer(*buffered);

  auto walk = std::make_unique<Walk>();
  walk->writer = &writer;
  walk->top = source;
  struct stat st;
  if (::fstat(fd, &st) != 0) failRun(sysError("stat", archive, errno));
  walk->archiveDev = st.st_dev;
  walk->archiveIno = st.st_ino;

  // Workers beside the walk, when the process may use more than one CPU.
  walk->readAheadWorkers = workerCount(kReadAheadWorkers);
  walk->readAheadMost = workerCount(kReadAheadWorkersMost);

  walkTar(*walk);

  checkError(writer.finishArchive());
  checkError(buffered->flush());
  checkError(commitArchiveOutput(out));
  setBeforeExit(nullptr, nullptr);
}

}  // namespace cairn
