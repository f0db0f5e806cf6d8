#include "tar/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "archive/writer.h"
#include "tar/archive_output.h"
#include "tar/create_engine.h"
#include "tar/create_make.h"
#include "tar/parallel.h"
#include "tar/tar.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/stream.h"
#include "util/workers.h"

namespace cairn {
namespace {

// Worker threads open and read small regular files a little ahead of the
// walk, within these bounds; the walk still writes every member at its turn.
constexpr size_t kAheadFiles = 256;
constexpr size_t kAheadBatch = 16;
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

// Hands the next regular files of `level` to the workers, up to the window.
void scheduleReadAhead(Walk& w, Level& level) {
  const std::vector<char>& bytes = level.listing.bytes;
  if (level.aheadNext < level.listing.next) level.aheadNext = level.listing.next;
  // A directory of few files is read at each file's turn: handing a few
  // files over costs more than reading them.
  if (level.listing.files < kSmallFilesBeforeWorkers) return;
  if (!w.readAhead && !workersWorthStarting(w.smallFilesAtTurn, w.filesAtTurn)) return;
  // Refilled in bulk once half the window is taken, and handed over a few
  // files to a job, so workers and walk meet on the pool's lock seldom.
  size_t live = level.ahead.size() - level.aheadFirst;
  if (live > kAheadFiles / 2 || level.aheadNext == bytes.size()) return;
  if (level.aheadFirst > 0) {
    level.ahead.erase(level.ahead.begin(),
                      level.ahead.begin() + static_cast<ptrdiff_t>(level.aheadFirst));
    level.aheadFirst = 0;
  }
  if (!w.readAhead) {
    auto ra = std::make_unique<ReadAhead>(w.readAheadWorkers);
    if (ra->pool.threads() == 0) {
      w.readAheadWorkers = 0;  // no thread to be had: alone, as on one CPU
      return;
    }
    ra->archiveDev = w.archiveDev;
    ra->archiveIno = w.archiveIno;
    w.readAhead = std::move(ra);
    // With all the workers it wants, the walk is the pace, and the archive
    // is written by a thread of its own as well. Fewer CPUs are better
    // used by the workers (bench/README.md, scaling).
    if (w.readAhead->pool.threads() >= kReadAheadWorkers) w.sink->writeBehind();
    w.windowStart = Clock::now();
  }
  ReadAhead* ra = w.readAhead.get();
  int dirFd = level.fd.get();
  // With several workers the files go to one job each, in turn (file i to
  // job i mod workers), so they move through the window side by side and
  // stay ahead of the walk, which would otherwise catch up with a job's
  // worker and read that job's later files itself. With one, jobs of
  // kAheadBatch files in order, which the walk shares with it.
  using Batch = std::vector<std::pair<const char*, ReadAheadSlot*>>;
  auto threads = static_cast<size_t>(ra->pool.threads());
  std::vector<Batch> batches(threads > 1 ? threads : (kAheadFiles + kAheadBatch - 1) / kAheadBatch);
  size_t added = 0;
  while (level.ahead.size() < kAheadFiles && level.aheadNext < bytes.size()) {
    size_t offset = level.aheadNext;
    auto type = static_cast<unsigned char>(bytes[offset]);
    const char* name = bytes.data() + offset + 1;
    level.aheadNext += std::strlen(name) + 2;
    if (type != DT_REG) continue;
    ReadAheadSlot* slot = &ra->slots.take(offset);
    batches[threads > 1 ? added % threads : added / kAheadBatch].emplace_back(name, slot);
    ++added;
    level.ahead.push_back(slot);
  }
  for (Batch& batch : batches) {
    if (batch.empty()) continue;
    ra->pool.submit([ra, dirFd, files = std::move(batch)] {
      // A slot the walk took back (or read itself) is not touched, and
      // nor is its name, which may be gone with its level.
      for (const auto& [name, slot] : files) {
        if (slot->claim()) readFileAhead(*ra, dirFd, name, *slot);
        slot->leave();
      }
    });
  }
}

// Adds a worker at the end of a window in which the walk waited for the
// workers more than half of the time.
void growReadAhead(Walk& w) {
  if (++w.windowFiles < kWaitWindow) return;
  Clock::time_point now = Clock::now();
  if (2 * w.waited > now - w.windowStart && w.readAhead->pool.threads() < w.readAheadMost) {
    (void)w.readAhead->pool.addThread();  // refused: go on with those we have
  }
  w.windowFiles = 0;
  w.windowStart = now;
  w.waited = {};
}

// Waits for `slot`, which a worker claimed. While every worker is busy and
// more files wait for one, the walk reads the next queued files of the
// level itself rather than wait; only the time it waits counts as waiting.
void awaitSlot(Walk& w, Level& level, ReadAheadSlot& slot) {
  WorkerPool& pool = w.readAhead->pool;
  for (size_t i = level.aheadFirst; i < level.ahead.size() && !slot.done(); ++i) {
    if (pool.pending() <= static_cast<size_t>(pool.threads())) break;
    ReadAheadSlot& later = *level.ahead[i];
    if (later.claim()) {
      readFileAhead(*w.readAhead, level.fd.get(), level.listing.bytes.data() + later.offset() + 1,
                    later);
    }
  }
  if (slot.done()) return;
  Clock::time_point start = Clock::now();
  slot.waitDone();
  w.waited += Clock::now() - start;
}

// The turn of the entry at `offset` of the innermost level, when it was
// read ahead. Its status is taken again now, without following a link: only
// an entry that is still what was read is written from what was read. True
// when the turn is done; false when it is to be archived afresh, as if
// nothing had been read ahead.
Result<bool> takeReadAhead(Walk& w, size_t offset, const char* name) {
  Level& level = w.levels.back();
  if (level.aheadFirst == level.ahead.size() || level.ahead[level.aheadFirst]->offset() != offset) {
    return false;
  }
  ReadAheadSlot* slot = level.ahead[level.aheadFirst++];
  // Past its turn whichever way the turn goes.
  struct PutBack {
    ReadAhead& ra;
    ReadAheadSlot& slot;
    ~PutBack() { ra.slots.putBack(slot, ra.budget); }
  } putBack{*w.readAhead, *slot};
  growReadAhead(w);
  if (slot->takeBack()) return false;  // no one got to it: read at its turn
  awaitSlot(w, level, *slot);
  if (!slot->whole) return false;
  struct stat now;
  if (::fstatat(level.fd.get(), name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;  // gone by its turn: left out
    return false;                      // the turn itself meets and reports the failure
  }
  if (!sameEntry(slot->st, now)) return false;
  setEntryPath(w, w.levels.size() - 1, name, false);
  Error e = writeMember(w, level.fd.get(), name,
                        OpenedEntry::readAhead(slot->st, slot->buffer.data.get()));
  if (e.failed()) return failWith(std::move(e));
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

Error walkTar(Walk& w) {
  // The source itself follows links, so a link to a directory is walked
  // through; it never blocks, so a FIFO source fails on its listing like
  // any other source that is not a directory.
  w.path = w.top;
  UniqueFd fd(::open(w.top.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", w.top, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", w.top, errno);
  if (Error e = enterDirectory(w, std::move(fd), st); e.failed()) return e;

  while (!w.levels.empty()) {
    Listing& l = w.levels.back().listing;
    if (l.next == l.bytes.size()) {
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
    if (w.readAhead) {
      Result<bool> done = takeReadAhead(w, offset, name);
      if (!done) return done.error();
      if (*done) continue;
    }
    if (Error e = archiveEntry(w, type, name); e.failed()) return e;
  }
  return Error();
}

}  // namespace

Error tarDir(const std::string& archive, const std::string& source) {
  if (!hasTarSuffix(archive)) return Error::fail(std::string(kInvalidTarName));
  raiseOpenFileLimit();
  Result<ArchiveOutput> opened = openArchiveOutput(archive);
  if (!opened) return opened.error();
  ArchiveOutput& out = *opened;

  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) {
    abandonArchiveOutput(out);
    return sysError("stat", archive, errno);
  }
  FdOutputStream file(out.fd.get(), archive);
  // Written behind the walk only where nothing paces the output, so a walk
  // whose reader stops stops at the same member on any machine.
  auto sink = std::make_unique<ArchiveSink>(file, S_ISREG(st.st_mode));
  ArchiveWriter writer(*sink);

  // Made after the sink, so it goes first: its workers stop, and the
  // directories it holds open close, before the sink's writer thread ends.
  auto walk = std::make_unique<Walk>();
  walk->writer = &writer;
  walk->sink = sink.get();
  walk->top = source;
  walk->archiveDev = st.st_dev;
  walk->archiveIno = st.st_ino;
  // Workers beside the walk, when the process may use more than one CPU.
  walk->readAheadWorkers = workerCount(kReadAheadWorkers);
  walk->readAheadMost = workerCount(kReadAheadWorkersMost);

  Error e = walkTar(*walk);
  drainReadAhead(*walk);
  if (e.ok()) e = writer.finishArchive();
  // What the walk wrote goes out even after it failed: an archive written in
  // place or directly keeps it, and a write that fails now is the run's
  // failure, since its bytes came before whatever the walk failed on. So the
  // failure reported does not depend on how much was still buffered, or on
  // which thread wrote.
  if (Error written = sink->flush(); written.failed()) e = std::move(written);
  if (e.ok()) e = commitArchiveOutput(out);
  if (e.failed()) abandonArchiveOutput(out);
  return e;
}

}  // namespace cairn
