#include "tar/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "tar/beneath.h"
#include "tar/makedirs.h"
#include "tar/tar.h"
#include "util/diag.h"
#include "util/error.h"
#include "util/path.h"
#include "util/stream.h"
#include "util/workers.h"

namespace cairn {
namespace {

constexpr std::string_view kLeadsOut =
    "a symbolic link on its way leads out of the extraction directory";

// A directory this run made. `laterPerm` is set when a member recorded
// bits that must wait for the last member; `path` says where it was made.
struct MadeDirectory {
  std::string path;
  std::optional<uint32_t> laterPerm;
};

// What one run knows besides the member at hand.
struct Extraction {
  std::string cleanRoot;
  // Resolution must stay beneath the working directory: false at "/",
  // where everything is beneath it and links are followed as they lead.
  bool beneath = true;
  // The input's identity, so no member overwrites the archive being read.
  bool inputKnown = false;
  dev_t inputDev = 0;
  ino_t inputIno = 0;
  mode_t umask = 0;
  std::map<std::pair<dev_t, ino_t>, MadeDirectory> made;
};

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

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The directory holding `rel`, opened beneath the root, and the last name.
struct Parent {
  int fd = AT_FDCWD;  // AT_FDCWD for a name directly in the root
  int err = 0;        // the error number when it could not be opened
  std::string dir;    // its path; empty for the root
  std::string base;
  ~Parent() { closeFd(fd); }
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
    p.fd = AT_FDCWD;
    p.err = -fd;
  } else {
    p.fd = fd;
  }
}

[[noreturn]] void refuse(std::string_view name, std::string_view why) {
  fatal(refusalText(name, why));
}

// "mkdir P: not a directory" for the nearest ancestor of `rel` (or `rel`
// itself) that exists: the one in the way.
Error notADirectory(const Extraction& x, const std::string& rel) {
  int fd = -1;
  size_t there = openLongestPrefix(AT_FDCWD, rel, O_PATH | O_CLOEXEC, x.beneath, &fd);
  closeFd(fd);
  return sysError("mkdir", shownPath(x, there == 0 ? rel : rel.substr(0, there)), ENOTDIR);
}

// Makes the directory `rel` with `mode`, first its missing parents (0777;
// the umask applies). Returns what was made, or nullptr when a directory
// (or a link to one beneath the root) was there already; then, with
// `existing`, *existing is that directory opened O_PATH, the caller's to
// close.
Result<MadeDirectory*> makeDirectory(Extraction& x, std::string_view name, const std::string& rel,
                                     mode_t mode, int* existing = nullptr) {
  Parent p;
  openParent(x, rel, p);
  if (p.err == ENOENT) {
    MakeDirsFailure f =
        makeMissingDirectories(AT_FDCWD, p.dir, 0777, x.beneath, [&x](const struct stat& st) {
          x.made[{st.st_dev, st.st_ino}];
        });
    if (!f.op.empty()) {
      if (f.err == EXDEV) refuse(name, kLeadsOut);
      std::string at = p.dir.substr(0, f.at);
      if (f.err == ENOTDIR) return failWith(notADirectory(x, at));
      return failWith(sysError(f.op, shownPath(x, at), f.err));
    }
    p.err = 0;
    openParent(x, rel, p);
  }
  if (p.err == EXDEV) refuse(name, kLeadsOut);
  if (p.err == ENOTDIR) return failWith(notADirectory(x, p.dir));
  if (p.err != 0) return failWith(sysError("mkdir", shownPath(x, p.dir), p.err));
  if (::mkdirat(p.fd, p.base.c_str(), mode) == 0) {
    struct stat st;
    if (::fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failWith(sysError("lstat", shownPath(x, rel), errno));
    }
    return &x.made[{st.st_dev, st.st_ino}];
  }
  int err = errno;
  if (err != EEXIST) return failWith(sysError("mkdir", shownPath(x, rel), err));
  // Something is there: a directory will do, or a link to one beneath.
  int fd = openRel(x, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    if (existing != nullptr) {
      *existing = fd;
    } else {
      ::close(fd);
    }
    return nullptr;
  }
  if (fd == -EXDEV) refuse(name, kLeadsOut);
  return failWith(sysError("mkdir", shownPath(x, rel), fd == -ENOTDIR ? ENOTDIR : EEXIST));
}

void extractDirectory(Extraction& x, const EntryHeader& h, const MemberPlan& plan) {
  // Made afresh in the common case; what was there is looked at after.
  int fd = -1;
  MadeDirectory* made = checked(makeDirectory(x, h.name, plan.openPath, plan.makePerm, &fd));
  if (made != nullptr) {
    if (plan.later) {
      made->path = plan.openPath;
      made->laterPerm = plan.perm;
    }
    return;
  }
  // It exists, and fd is it. Only a directory this run made takes the
  // recorded bits.
  struct stat st;
  if (::fstat(fd, &st) != 0) failRun(sysError("stat", plan.target, errno));
  auto it = x.made.find({st.st_dev, st.st_ino});
  if (it != x.made.end()) {
    if (plan.later) {
      it->second.path = plan.openPath;
      it->second.laterPerm = plan.perm;
    } else {
      it->second.laterPerm.reset();
      mode_t m = madeDirectoryMode(plan.perm, x.umask, st.st_mode);
      if (::fchmodat(fd, ".", m, 0) != 0) failRun(sysError("chmod", plan.target, errno));
    }
  }
  ::close(fd);
}

// After the last member: the recorded bits that deny the owner write or
// search, deepest directory first, so each is still reachable when its
// turn comes. A directory no longer at its place is not ours to change.
void applyLaterModes(const Extraction& x) {
  std::vector<std::pair<size_t, const std::pair<const std::pair<dev_t, ino_t>, MadeDirectory>*>>
      todo;
  for (const auto& entry : x.made) {
    if (!entry.second.laterPerm) continue;
    const std::string& p = entry.second.path;
    todo.emplace_back(static_cast<size_t>(std::count(p.begin(), p.end(), '/')), &entry);
  }
  std::stable_sort(todo.begin(), todo.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, entry] : todo) {
    const MadeDirectory& d = entry->second;
    int fd = openRel(x, d.path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == entry->first.first &&
        st.st_ino == entry->first.second) {
      mode_t m = madeDirectoryMode(*d.laterPerm, x.umask, st.st_mode);
      if (::fchmodat(fd, ".", m, 0) != 0) failRun(sysError("chmod", shownPath(x, d.path), errno));
    }
    ::close(fd);
  }
}

// A new file at the member's name: one openat2 when the name is free and
// its parents exist; missing parents are made and the create tried once
// more. Returns the descriptor or -errno (-EEXIST: the name is taken).
int createFile(Extraction& x, std::string_view name, const MemberPlan& plan) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openRel(x, plan.openPath, kCreate, plan.perm);
  if (fd != -ENOENT) return fd;
  size_t slash = plan.openPath.rfind('/');
  if (slash == std::string::npos) return fd;
  (void)checked(makeDirectory(x, name, plan.openPath.substr(0, slash), 0777));
  return openRel(x, plan.openPath, kCreate, plan.perm);
}

// A file member's descriptor where the name `base` in the directory open at
// `dirFd` is taken: nothing is written through what is there. `name` is the
// member's, `target` the text that messages show. The member's failure, if
// any, is returned rather than ending the run, so workers can use it too.
Result<int> openOverExistingAt(const Extraction& x, int dirFd, const char* base,
                               std::string_view name, const std::string& target, uint32_t perm) {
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
        int fd = ::openat(dirFd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
          struct stat now;
          if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
              decideExisting(now.st_mode, now.st_nlink, false) == ExistingAction::kTruncate) {
            if (::ftruncate(fd, 0) != 0) {
              int err = errno;
              ::close(fd);
              return failWith(sysError("truncate", target, err));
            }
            return fd;
          }
          ::close(fd);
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
  int fd = ::openat(dirFd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return failWith(sysError("open", target, errno));
  return fd;
}

// openOverExistingAt for the member's own parent. Returns only with a
// descriptor.
int openOverExisting(Extraction& x, std::string_view name, const MemberPlan& plan) {
  Parent p;
  openParent(x, plan.openPath, p);
  if (p.err == EXDEV) refuse(name, kLeadsOut);
  if (p.err != 0) failRun(sysError("open", plan.target, p.err));
  return checked(openOverExistingAt(x, p.fd, p.base.c_str(), name, plan.target, plan.perm));
}

// Copies the member's content into `fd`, keeping holes, and closes it.
void fillFile(ArchiveReader& reader, int fd, const std::string& target, uint8_t* buf) {
  FdOutputStream out(fd, target);
  bool endsInHole = false;
  bool seekable = true;
  for (;;) {
    ArchiveReader::Piece piece = checked(reader.readContent(MutableBytes(buf, kCopyChunk)));
    if (piece.size == 0) break;
    if (!piece.hole) {
      checkError(out.write(Bytes(buf, static_cast<size_t>(piece.size))));
      endsInHole = false;
      continue;
    }
    // A hole: move past it so the file stays sparse, or write its zeros
    // where the target cannot seek.
    if (seekable) {
      if (::lseek(fd, static_cast<off_t>(piece.size), SEEK_CUR) >= 0) {
        endsInHole = true;
        continue;
      }
      if (int err = holeSeekFailure(errno); err != 0) failRun(sysError("write", target, err));
      seekable = false;
    }
    std::memset(buf, 0, kCopyChunk);
    for (int64_t left = piece.size; left > 0;) {
      size_t n = left < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(left) : kCopyChunk;
      checkError(out.write(Bytes(buf, n)));
      left -= static_cast<int64_t>(n);
    }
  }
  if (endsInHole) {
    // The final length is not reached by a seek alone.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) failRun(sysError("write", target, errno));
  }
  // Some file systems report a deferred write error only here.
  if (::close(fd) != 0) failRun(sysError("close", target, errno));
}

void extractFile(Extraction& x, ArchiveReader& reader, const EntryHeader& h, const MemberPlan& plan,
                 uint8_t* buf) {
  int fd = createFile(x, h.name, plan);
  if (fd == -EEXIST) {
    fd = openOverExisting(x, h.name, plan);
  } else if (fd == -EXDEV) {
    refuse(h.name, kLeadsOut);
  } else if (fd < 0) {
    failRun(sysError("open", plan.target, -fd));
  }
  fillFile(reader, fd, plan.target, buf);
}

// The regular file a hard link names, opened for reading, or -1 when
// there is none: what is there is looked at before it is opened, and
// checked again once it is.
int openLinkSource(const Extraction& x, const std::string& rel, struct stat& st) {
  Parent p;
  openParent(x, rel, p);
  if (p.err != 0) return -1;
  if (::fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  int fd =
      ::openat(p.fd, p.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    ::close(fd);
    return -1;
  }
  st = now;
  return fd;
}

// A link member: the name is left alone when anything is there. Otherwise
// a hard link to a regular file beneath the root gets a copy of its
// content, and any other link the member's own content (normally none).
void extractLink(Extraction& x, ArchiveReader& reader, const EntryHeader& h, const MemberPlan& plan,
                 uint8_t* buf) {
  MemberPlan p = plan;
  int src = -1;
  struct stat st;
  if (!plan.linkOpenPath.empty()) {
    src = openLinkSource(x, plan.linkOpenPath, st);
    // The copy is no more open than the file it copies.
    if (src >= 0) p.perm &= static_cast<uint32_t>(st.st_mode) & 0777;
  }
  int fd = createFile(x, h.name, p);
  if (fd == -EEXIST) {
    closeFd(src);
    return;
  }
  if (fd == -EXDEV) refuse(h.name, kLeadsOut);
  if (fd < 0) failRun(sysError("open", plan.target, -fd));
  if (src < 0) {
    fillFile(reader, fd, plan.target, buf);
    return;
  }
  FdOutputStream out(fd, plan.target);
  for (;;) {
    ssize_t n = ::read(src, buf, kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failRun(sysError("read", plan.linkTarget, errno));
    }
    if (n == 0) break;
    checkError(out.write(Bytes(buf, static_cast<size_t>(n))));
  }
  ::close(src);
  if (::close(fd) != 0) failRun(sysError("close", plan.target, errno));
}

// Worker threads create, fill and close small regular files while the
// reading thread goes on; everything else stays on the reading thread. What
// a worker does for a member is what the reading thread would do, in the
// same directory, so the tree is the one a run alone makes.
constexpr int64_t kBufferedFileBytes = 256 << 10;  // larger files stay on the reader
constexpr size_t kFilesBeforeWorkers = 16;         // small files seen before workers start
constexpr size_t kBufferedBytes = 16 << 20;        // all buffered content together
constexpr size_t kParentCache = 16;                // directories kept open for files
constexpr size_t kBusyPlaces = 4096;               // files handed over between drains
// Past seven workers the reading thread is the limit (bench/README.md).
constexpr int kFileWorkers = 7;

// A directory that small files are made in, opened without passing any
// symbolic link, shared by the jobs that use it.
struct ParentDir {
  explicit ParentDir(int opened) : fd(opened) {}
  ~ParentDir() { ::close(fd); }
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;
  int fd;
  dev_t dev = 0;
  ino_t ino = 0;
  size_t lane = 0;  // the worker its files go to
};

// One small file for a worker: everything it needs, its content included.
struct FileJob {
  size_t index = 0;  // the member's place in the archive
  std::shared_ptr<ParentDir> parent;
  std::string base;
  std::string name;    // the member's name, for refusals
  std::string target;  // as messages show it
  uint32_t perm = 0;
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Creates (or replaces, or truncates) the job's file and writes its content.
Error writeFileJob(const Extraction& x, const FileJob& job) {
  int fd = ::openat(job.parent->fd, job.base.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, job.perm);
  if (fd < 0) {
    if (errno != EEXIST) return sysError("open", job.target, errno);
    Result<int> over =
        openOverExistingAt(x, job.parent->fd, job.base.c_str(), job.name, job.target, job.perm);
    if (!over) return over.error();
    fd = *over;
  }
  Error e = FdOutputStream(fd, job.target).write(Bytes(job.data.get(), job.size));
  if (::close(fd) != 0 && e.ok()) e = sysError("close", job.target, errno);
  return e;
}

class ParallelFiles {
 public:
  // One lane of one thread per worker. The files of one directory go down
  // one lane: files made in one directory at once only queue on its lock in
  // the kernel, while different directories proceed side by side.
  ParallelFiles(const Extraction& x, int workers) : x_(x), budget_(kBufferedBytes) {
    for (int i = 0; i < workers; ++i) lanes_.push_back(std::make_unique<WorkerPool>(1));
  }

  // Waits for every job handed over; then, should one have failed, ends the
  // run with the failure of the earliest member, the one a run alone would
  // have stopped at.
  void drain() {
    for (auto& lane : lanes_) lane->waitIdle();
    busy_.clear();
    if (failed_.load(std::memory_order_acquire)) fatal(firstError_.text());
  }

  // The run ends at its first failure of a worker, seen between members.
  void checkFailures() {
    if (failed_.load(std::memory_order_relaxed)) drain();
  }

  // Hands member `index` (a regular, not sparse file of at most
  // kBufferedFileBytes) to a worker. False, with nothing read, when it is
  // the reading thread's to write: its directory is not reached without
  // passing a symbolic link, or is not there yet.
  bool take(size_t index, ArchiveReader& reader, const EntryHeader& h, const MemberPlan& plan) {
    std::string base;
    std::shared_ptr<ParentDir> parent = placeOf(plan.openPath, &base);
    if (!parent) return false;
    // Two files at one place are written in archive order.
    auto key = std::make_tuple(parent->dev, parent->ino, base);
    if (inputPlace_ && key == *inputPlace_) return false;
    // A drain now and then also bounds what the record of places holds.
    if (busy_.size() >= kBusyPlaces || !busy_.insert(key).second) {
      drain();
      busy_.insert(key);
    }

    auto size = static_cast<size_t>(h.size);
    budget_.take(size);
    auto job = std::make_unique<FileJob>();
    job->index = index;
    job->parent = std::move(parent);
    job->base = std::move(base);
    job->name = h.name;
    job->target = plan.target;
    job->perm = plan.perm;
    job->data = std::make_unique_for_overwrite<uint8_t[]>(size);
    job->size = size;
    size_t got = 0;
    while (got < size) {
      Result<ArchiveReader::Piece> piece =
          reader.readContent(MutableBytes(job->data.get() + got, size - got));
      if (!piece) {
        // A run alone would have made the file with what came before the
        // failure; so this one does, once the earlier members are out.
        drain();
        job->size = got;
        checkError(writeFileJob(x_, *job));
        failRun(piece.error());
      }
      got += static_cast<size_t>(piece->size);
    }
    WorkerPool& lane = *lanes_[job->parent->lane];
    FileJob* raw = job.release();
    lane.submit([this, raw] {
      std::unique_ptr<FileJob> owned(raw);
      Error e = writeFileJob(x_, *owned);
      size_t n = owned->size;
      owned->data.reset();
      budget_.give(n);
      if (e.failed()) record(owned->index, std::move(e));
    });
    return true;
  }

  // The archive being read lies at (dev, ino, base) of a directory: a file
  // member there is refused by the reading thread, so nothing after it is
  // made, as in a run alone.
  void setInputPlace(dev_t dev, ino_t ino, std::string base) {
    inputPlace_ = std::make_tuple(dev, ino, std::move(base));
  }

  // Before the reading thread makes directory member `plan`: waits for the
  // files handed over unless the directory's place is reached without any
  // link and no file is being written there.
  void beforeDirectory(const MemberPlan& plan) {
    std::string base;
    std::shared_ptr<ParentDir> parent =
        plan.openPath == "." ? nullptr : placeOf(plan.openPath, &base);
    if (!parent || busy_.count(std::make_tuple(parent->dev, parent->ino, base)) != 0) drain();
  }

 private:
  // The directory holding `rel` and, in *base, its last name.
  std::shared_ptr<ParentDir> placeOf(const std::string& rel, std::string* base) {
    size_t slash = rel.rfind('/');
    *base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return parentOf(slash == std::string::npos ? std::string(1, '.') : rel.substr(0, slash));
  }

  void record(size_t index, Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index < firstIndex_) {
      firstIndex_ = index;
      firstError_ = std::move(e);
    }
    failed_.store(true, std::memory_order_release);
  }

  // The directory `dir` (relative to the root) opened without passing any
  // symbolic link, or nullptr. Directories are never removed by a run, so
  // one opened stays the directory of that path.
  std::shared_ptr<ParentDir> parentOf(const std::string& dir) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first == dir) {
        if (it != cache_.begin()) std::rotate(cache_.begin(), it, it + 1);
        return cache_.front().second;
      }
    }
    int fd = openWithoutLinks(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, x_.beneath);
    if (fd < 0) return nullptr;
    auto parent = std::make_shared<ParentDir>(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    parent->dev = st.st_dev;
    parent->ino = st.st_ino;
    // Directories take the lanes in turn, so consecutive ones, as archives
    // hold them, are written side by side.
    parent->lane = nextLane_++ % lanes_.size();
    if (cache_.size() == kParentCache) cache_.pop_back();
    cache_.emplace(cache_.begin(), dir, parent);
    return parent;
  }

  const Extraction& x_;
  std::vector<std::unique_ptr<WorkerPool>> lanes_;
  ByteBudget budget_;
  std::mutex mu_;
  std::atomic<bool> failed_{false};
  size_t firstIndex_ = SIZE_MAX;
  Error firstError_;
  // Where files are being written: (directory, name).
  std::set<std::tuple<dev_t, ino_t, std::string>> busy_;
  std::vector<std::pair<std::string, std::shared_ptr<ParentDir>>> cache_;
  std::optional<std::tuple<dev_t, ino_t, std::string>> inputPlace_;
  size_t nextLane_ = 0;
};

// Where the input lies in the file system, if anywhere. Workers may write
// files only when that place is known: a member there must be refused before
// any later member is made. Sets *known to false where it is not (another
// name of the same file, a path that no longer leads to it).
std::optional<std::tuple<dev_t, ino_t, std::string>> inputPlace(int fd, const struct stat& st,
                                                                bool* known) {
  *known = true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  ssize_t n = ::readlink(link, path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) == path.size()) {
    *known = false;
    return std::nullopt;
  }
  path.resize(static_cast<size_t>(n));
  if (path.front() != '/') return std::nullopt;  // a pipe or socket: no name to reach
  size_t slash = path.rfind('/');
  std::string dir = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
  std::string base = path.substr(slash + 1);
  int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat d;
  struct stat here;
  bool found = dirFd >= 0 && ::fstat(dirFd, &d) == 0 &&
               ::fstatat(dirFd, base.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
               here.st_dev == st.st_dev && here.st_ino == st.st_ino && st.st_nlink == 1;
  if (dirFd >= 0) ::close(dirFd);
  if (!found) {
    *known = false;
    return std::nullopt;
  }
  return std::make_tuple(d.st_dev, d.st_ino, std::move(base));
}

// Runs before a failure of the reading thread ends the process: the work
// handed over for earlier members finishes first, and the earliest failure
// among it is the one reported.
void drainBeforeExit(void* files) { static_cast<ParallelFiles*>(files)->drain(); }

std::string extractionRoot() {
  struct stat dot;
  if (::stat(".", &dot) != 0) failRun(sysError("stat", ".", errno));
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return pwd;
    }
  }
  // A deep working directory needs more than the usual 4096 bytes.
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) failRun(sysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

}  // namespace

bool isWithinCleanRoot(std::string_view r, std::string_view t) {
  if (r == "/") return t.front() == '/';
  return t == r || (t.size() > r.size() && t.starts_with(r) && t[r.size()] == '/');
}

bool isWithinRoot(std::string_view root, std::string_view target) {
  return isWithinCleanRoot(cleanPath(root), cleanPath(target));
}

std::string refusalText(std::string_view name, std::string_view why) {
  std::string s = "refusing archive member ";
  s.append(name).append(": ").append(why);
  return s;
}

namespace {

// The path of the cleaned `target`, within `cleanRoot`, relative to it.
std::string relativeToRoot(std::string_view cleanRoot, std::string_view target) {
  // Assigning a literal trips a false -Wrestrict in g++ 12.
  if (target.size() == cleanRoot.size()) return std::string(1, '.');
  return std::string(target.substr(cleanRoot == "/" ? 1 : cleanRoot.size() + 1));
}

}  // namespace

MemberPlan planMember(const EntryHeader& h, std::string_view cleanRoot) {
  MemberPlan plan;
  // The system would act on a name cut at a NUL, not the one checked.
  if (h.name.find('\0') != std::string::npos) {
    plan.refusal = refusalText(h.name, "its name holds a NUL byte");
    return plan;
  }
  plan.target = joinPath({cleanRoot, h.name});
  if (!isWithinCleanRoot(cleanRoot, plan.target)) {
    plan.refusal = refusalText(h.name, "it leaves the extraction directory");
    return plan;
  }
  // The root is the working directory, so the target opens by its path
  // relative to it: fewer components for the kernel to walk, and none of
  // the root's own, which may have changed since.
  plan.openPath = relativeToRoot(cleanRoot, plan.target);
  FileMode fm = memberFileMode(h);
  if (fm.directory) {
    plan.action = MemberPlan::Action::kDirectory;
    plan.perm = fm.perm;
    // Without write and search the directory could not take its content.
    plan.later = (fm.perm & 0300) != 0300;
    plan.makePerm = plan.later ? fm.perm | 0700 : fm.perm;
    return plan;
  }
  plan.perm = 0666 & fm.perm;
  if (h.typeflag != kTypeHardLink && h.typeflag != kTypeSymlink) {
    plan.action = MemberPlan::Action::kFile;
    return plan;
  }
  plan.action = MemberPlan::Action::kLink;
  // A hard link names an earlier member, by its member name. One whose
  // target is not beneath the root (or is the root) has nothing to copy.
  if (h.typeflag == kTypeHardLink && h.linkname.find('\0') == std::string::npos) {
    std::string source = joinPath({cleanRoot, h.linkname});
    if (source.size() != cleanRoot.size() && isWithinCleanRoot(cleanRoot, source)) {
      plan.linkOpenPath = relativeToRoot(cleanRoot, source);
      plan.linkTarget = std::move(source);
    }
  }
  return plan;
}

ExistingAction decideExisting(uint32_t mode, uint64_t links, bool isInput) {
  if (isInput) return ExistingAction::kRefuseInput;
  if (S_ISDIR(mode)) return ExistingAction::kIsDirectory;
  if (S_ISREG(mode) && links == 1) return ExistingAction::kTruncate;
  return ExistingAction::kReplace;
}

uint32_t madeDirectoryMode(uint32_t perm, uint32_t umask, uint32_t current) {
  return (perm & 01777 & ~umask) | (current & S_ISGID);
}

int holeSeekFailure(int seekErrno) {
  if (seekErrno == ESPIPE) return 0;
  return seekErrno == EINVAL || seekErrno == EOVERFLOW ? EFBIG : seekErrno;
}

void untarDir(const std::string& archive) {
  int fd = STDIN_FILENO;
  std::string inputName = "/dev/stdin";
  bool opened = false;
  if (archive != "-") {
    if (!hasTarSuffix(archive)) fatal(kInvalidTarName);
    fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failRun(sysError("open", archive, errno));
    inputName = archive;
    opened = true;
  }
  FdInputStream in(fd, inputName);
  ArchiveReader reader(in);
  Extraction x;
  x.cleanRoot = cleanPath(extractionRoot());
  x.beneath = x.cleanRoot != "/";
  struct stat st;
  if (::fstat(fd, &st) != 0) failRun(sysError("stat", inputName, errno));
  x.inputKnown = true;
  x.inputDev = st.st_dev;
  x.inputIno = st.st_ino;
  x.umask = ::umask(0);
  ::umask(x.umask);
  auto buf = std::make_unique<uint8_t[]>(kCopyChunk);
  // Workers beside the reading thread, when the process may use more CPUs.
  // They start only once small files are most of the archive's files so
  // far: threads beside the reading one slow its own system calls
  // measurably, which only many small files repay.
  std::unique_ptr<ParallelFiles> files;
  bool placeKnown = false;
  auto place = inputPlace(fd, st, &placeKnown);
  int workers = placeKnown ? workerCount(kFileWorkers) : 0;
  size_t fileMembers = 0;
  size_t smallFileMembers = 0;

  for (size_t index = 0;; ++index) {
    std::optional<EntryHeader> h = checked(reader.nextMember());
    if (!h) break;
    MemberPlan plan = planMember(*h, x.cleanRoot);
    bool small = plan.action == MemberPlan::Action::kFile && h->size <= kBufferedFileBytes &&
                 !reader.memberIsSparse();
    if (plan.action == MemberPlan::Action::kFile) {
      ++fileMembers;
      if (small) ++smallFileMembers;
    }
    if (!files && workers > 0 && smallFileMembers >= kFilesBeforeWorkers &&
        2 * smallFileMembers >= fileMembers) {
      files = std::make_unique<ParallelFiles>(x, workers);
      if (place)
        files->setInputPlace(std::get<0>(*place), std::get<1>(*place), std::get<2>(*place));
      setBeforeExit(drainBeforeExit, files.get());
    }
    if (files) {
      files->checkFailures();
      if (small && files->take(index, reader, *h, plan)) {
        continue;
      }
      // Everything else but directories waits for the files handed over:
      // they may be its parents, its name, or the source of a hard link.
      if (plan.action == MemberPlan::Action::kDirectory) {
        files->beforeDirectory(plan);
      } else {
        files->drain();
      }
    }
    switch (plan.action) {
      case MemberPlan::Action::kRefuse:
        fatal(plan.refusal);
      case MemberPlan::Action::kDirectory:
        extractDirectory(x, *h, plan);
        break;
      case MemberPlan::Action::kFile:
        extractFile(x, reader, *h, plan, buf.get());
        break;
      case MemberPlan::Action::kLink:
        extractLink(x, reader, *h, plan, buf.get());
        break;
    }
  }
  if (files) {
    files->drain();
    setBeforeExit(nullptr, nullptr);
  }
  applyLaterModes(x);
  if (opened) ::close(fd);
}

}  // namespace cairn
