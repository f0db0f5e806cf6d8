#include "tar/extract_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/reader.h"
#include "tar/beneath.h"
#include "tar/extract_make.h"
#include "tar/tar.h"
#include "util/fd.h"
#include "util/path.h"

namespace cairn {
namespace {

// Directories whose identity and lane are remembered, most recent first.
constexpr size_t kRememberedDirectories = 16;
// Files handed over between drains: bounds the record of places in flight
// (8 bytes each, in a table twice that size). Each drain stops the reading
// thread until every lane is idle; at 8,192 those stops took a tenth of the
// small tree's extraction.
constexpr size_t kBusyPlaces = 65536;

// New directories go down lanes only with lanes enough and among many
// directories: a lane that may hold a directory keeps the reading thread
// from making its queued files, which repays only where the directories
// would have kept it busy (bench/README.md: the deep tree, 1,477 directories
// among 2,000 files, 0.067 s to 0.032 s on 15 CPUs, 0.066 s to 0.048 s on
// four, but 0.072 s to 0.111 s on two; the small tree, 500 among 50,000,
// 3 to 7% slower on four and eight).
constexpr size_t kLeastLanesForDirectories = 3;
constexpr size_t kFilesPerDirectoryAtMost = 8;

// Jobs kept for reuse, and the largest buffer one keeps: 4 MiB of the
// budget at most, so what lanes keep never stops the reading thread.
constexpr size_t kSpareJobs = 256;
constexpr size_t kKeptBytes = 16 << 10;

// The place of `rel`, named as placeOf names it.
uint64_t placeOfPath(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return placeKey(".", rel);
  return placeKey(rel.substr(0, slash), rel.substr(slash + 1));
}

}  // namespace

uint64_t placeKey(std::string_view dir, std::string_view name) {
  // FNV-1a over the directory, a separator no name holds, and the name.
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<uint8_t>(c);
      h *= 1099511628211ULL;
    }
  };
  mix(dir);
  mix(std::string_view("\0", 1));
  mix(name);
  return h == 0 ? 1 : h;
}

PlaceSet::PlaceSet(size_t capacity) {
  size_t n = 16;
  while (n < 2 * capacity) n *= 2;
  slots_.assign(n, 0);
  used_.reserve(capacity);
}

size_t PlaceSet::slotOf(uint64_t key) const {
  size_t mask = slots_.size() - 1;
  // The high bits, mixed down: FNV's low bits alone spread poorly.
  size_t i = static_cast<size_t>((key ^ (key >> 29)) * 0x9E3779B97F4A7C15ULL >> 20) & mask;
  while (slots_[i] != 0 && slots_[i] != key) i = (i + 1) & mask;
  return i;
}

bool PlaceSet::contains(uint64_t key) const { return slots_[slotOf(key)] == key; }

void PlaceSet::insert(uint64_t key) {
  size_t i = slotOf(key);
  if (slots_[i] == key) return;
  slots_[i] = key;
  used_.push_back(i);
}

void PlaceSet::clear() {
  for (size_t i : used_) slots_[i] = 0;
  used_.clear();
}

Result<Replacement> DiskMaker::make(const Deferral& defer, std::string_view name,
                                    const MemberPlan& plan, FileContent content) {
  return makeFile(x_, name, plan, content, &defer);
}

Error DiskMaker::makeAlone(std::string_view name, const MemberPlan& plan, FileContent content) {
  Result<Replacement> r = makeFile(x_, name, plan, content, nullptr);
  return r ? Error() : r.error();
}

Error DiskMaker::makeDirectory(std::string_view name, const MemberPlan& plan) {
  return makeDirectoryMember(x_, name, plan);
}

Error DiskMaker::check(const Replacement& r) { return checkReplacement(x_, r, check_); }

Error DiskMaker::exchange(Replacement& r) { return exchangeReplacement(r); }

void DiskMaker::putBack(Replacement& r) { putBackReplacement(r); }

void DiskMaker::stands(const Replacement& r) { replacementStands(x_, r); }

void DiskMaker::retire(Replacement& r) { discardReplacement(r); }

void DiskMaker::discard(Replacement& r) { discardReplacement(r); }

void DiskMaker::drained() { check_.found.reset(); }

FileLanes::FileLanes(MemberMaker& maker, bool beneath, int wanted, int held)
    : maker_(maker),
      beneath_(beneath),
      holds_(held),
      caches_(static_cast<size_t>(std::max(wanted, 0)) + 1),
      busy_(kBusyPlaces) {
  // One lane of one thread each. The files of one directory go down one
  // lane: files made in one directory at once only queue on its lock in
  // the kernel, while different directories proceed side by side.
  for (int i = 0; i < wanted; ++i) {
    auto lane = std::make_unique<WorkerPool>(1);
    if (lane->threads() == 0) break;  // refused: go on with those we have
    lanes_.push_back(std::move(lane));
  }
  for (HoldCache& cache : caches_) deferrals_.push_back(Deferral{&temps_, &holds_, &cache});
  laneDirs_.resize(lanes_.size());
}

FileLanes::~FileLanes() {
  for (auto& lane : lanes_) lane->waitIdle();
}

std::unique_ptr<FileLanes::Job> FileLanes::takeJob(size_t n, bool wait) {
  std::unique_ptr<Job> job;
  {
    MutexLock lock(jobsMu_);
    if (!spareJobs_.empty()) {
      job = std::move(spareJobs_.back());
      spareJobs_.pop_back();
    }
  }
  if (!job) job = std::make_unique<Job>();
  if (n <= job->buffer.capacity && archiveFd_ < 0) return job;
  size_t want = bufferBytesFor(n);
  if (wait) {
    budget_.take(want);
  } else if (!budget_.tryTake(want)) {
    keepJob(std::move(job));
    return nullptr;
  }
  job->reserved = want;
  return job;
}

void FileLanes::keepJob(std::unique_ptr<Job> job) {
  if (job->reserved > 0) budget_.give(job->reserved);
  job->reserved = 0;
  if (job->buffer.capacity <= kKeptBytes) {
    MutexLock lock(jobsMu_);
    if (spareJobs_.size() < kSpareJobs) {
      spareJobs_.push_back(std::move(job));
      return;
    }
  }
  job->buffer.release(budget_);
}

void FileLanes::setArchiveFile(int fd, std::string name) {
  archiveFd_ = fd;
  archiveName_ = std::move(name);
}

FileContent FileLanes::contentOf(const Job& job) const {
  if (job.offset >= 0) {
    return FileContent::fromSlice(ArchiveSlice{archiveFd_, &archiveName_, job.offset, job.size});
  }
  return FileContent::fromBytes(Bytes(job.buffer.data.get(), job.size));
}

void FileLanes::setInputPlace(dev_t dev, ino_t ino, std::string name) {
  inputKnown_ = true;
  inputDev_ = dev;
  inputIno_ = ino;
  inputName_ = std::move(name);
}

const FileLanes::Directory* FileLanes::directory(std::string_view dir) {
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->path == dir) {
      if (it != dirs_.begin()) std::rotate(dirs_.begin(), it, it + 1);
      return &dirs_.front();
    }
  }
  // Opened only to learn that no link is on the way, and what it is: each
  // member is still resolved beneath the root when it is made.
  std::string path(dir);
  Result<UniqueFd> fd =
      openWithoutLinks(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, beneath_);
  if (!fd) return nullptr;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return nullptr;
  // Directories take the lanes in turn, so consecutive ones, as archives
  // hold them, are written side by side.
  return remember(Directory{std::move(path), st.st_dev, st.st_ino, nextLane_++ % lanes_.size()});
}

FileLanes::Directory* FileLanes::remember(Directory d) {
  if (dirs_.size() == kRememberedDirectories) dirs_.pop_back();
  dirs_.insert(dirs_.begin(), std::move(d));
  return &dirs_.front();
}

void FileLanes::madeDirectory(const std::string& rel, std::pair<dev_t, ino_t> id) {
  if (lanes_.empty()) return;
  DirAndBase at = splitDirBase(rel);
  std::string_view parent = at.hasDir ? at.dir : std::string_view(".");
  // Only a parent remembered: one this thread opened through no link.
  bool known = std::any_of(dirs_.begin(), dirs_.end(),
                           [parent](const Directory& d) { return d.path == parent; });
  if (!known) return;
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->path == rel) {
      dirs_.erase(it);
      break;
    }
  }
  remember(Directory{rel, id.first, id.second, nextLane_++ % lanes_.size()});
}

const FileLanes::Directory* FileLanes::placeOf(const std::string& rel, std::string_view* name) {
  DirAndBase at = splitDirBase(rel);
  *name = at.base;
  return directory(at.hasDir ? at.dir : std::string_view("."));
}

FileLanes::Routing FileLanes::route(const MemberPlan& plan, bool small, int64_t size) {
  Routing r(this);
  r.size_ = static_cast<size_t>(size);
  if (lanes_.empty()) return r;  // every thread refused: as in a run alone
  RouteFacts f;
  f.action = plan.action;
  f.small = small;
  const Directory* d = nullptr;
  std::string_view name;
  bool fileToPlace = plan.action == MemberPlan::Action::kFile && small;
  bool directoryToPlace = plan.action == MemberPlan::Action::kDirectory && plan.openPath != ".";
  if (fileToPlace || directoryToPlace) d = placeOf(plan.openPath, &name);
  f.placeKnown = d != nullptr;
  uint64_t place = 0;
  if (d != nullptr) {
    place = placeKey(d->path, name);
    f.placeBusy = busy_.contains(place);
    f.placeMadeHere = fileToPlace && place == madeHere_;
    f.inputPlace = inputKnown_ && d->dev == inputDev_ && d->ino == inputIno_ && name == inputName_;
    // Replacements waiting for a drain count too: each holds a temporary.
    size_t pending = pendingCount_.load(std::memory_order_relaxed);
    f.placesFull =
        busy_.size() + pending >= kBusyPlaces || anyAlone_.load(std::memory_order_relaxed);
    if (replacing_ && !f.placesFull && fileToPlace) {
      // While members replace entries, each file in flight may take a
      // temporary and each new directory a lane is given one held open:
      // past either bound a lane would leave its files to this thread.
      size_t waiting = busy_.size() - std::min(busy_.size(), pending);
      bool newHold = laneDirs_[d->lane] != std::make_pair(d->dev, d->ino);
      f.placesFull = static_cast<size_t>(temps_.inUse()) + waiting + 1 >=
                         static_cast<size_t>(temps_.total()) ||
                     (newHold && static_cast<size_t>(holds_.inUse()) + newHolds_ +
                                         caches_.size() * HoldCache::kKept >=
                                     static_cast<size_t>(holds_.total()));
    }
  }
  std::unique_ptr<Job> job;
  if (fileToPlace && d != nullptr && !f.placeBusy && !f.placesFull && !f.inputPlace) {
    job = takeJob(r.size_, false);
    f.lanesFull = job == nullptr;
  }
  if (plan.action == MemberPlan::Action::kDirectory) ++directoriesMet_;
  if (plan.action == MemberPlan::Action::kFile) ++filesMet_;
  bool directoriesMany = lanes_.size() >= kLeastLanesForDirectories &&
                         directoriesMet_ * kFilesPerDirectoryAtMost >= filesMet_;
  if (directoryToPlace && directoriesMany && d != nullptr && !f.placeBusy && !f.placesFull) {
    // Only a name nothing is at yet: the directory a lane makes there is
    // then no link, and nothing already there is the archive's directory.
    // A stat, where the mkdir it spares the reading thread costs twenty.
    struct stat st;
    if (::fstatat(AT_FDCWD, plan.openPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      job = takeJob(0, false);
      f.newDirectory = job != nullptr;
    }
  }
  r.route_ = routeMember(f);
  // Beneath a directory a lane has yet to make, only that lane may go on:
  // a file that would be made here for want of room waits for room there
  // instead (handOver takes it), anything else for every lane.
  if (r.route_ == Route::kInline && d != nullptr && d->pending) {
    bool onlyFull = fileToPlace && f.lanesFull && !f.placeMadeHere;
    r.route_ = onlyFull ? Route::kLane : Route::kDrainThenInline;
  }
  if (r.route_ == Route::kLane || r.route_ == Route::kDrainThenLane) {
    r.lane_ = d->lane;
    r.place_ = place;
  }
  if (r.route_ == Route::kLane && f.newDirectory && !d->pending) {
    // A directory whose parent stands takes the next lane, as its files will.
    r.lane_ = nextLane_++ % lanes_.size();
  }
  if (r.route_ == Route::kLane && !f.newDirectory &&
      laneDirs_[d->lane] != std::make_pair(d->dev, d->ino)) {
    laneDirs_[d->lane] = {d->dev, d->ino};
    ++newHolds_;
  }
  if (fileToPlace && f.placeBusy) madeHere_ = place;
  if (r.route_ == Route::kLane) {
    r.job_ = std::move(job);
  } else if (job) {
    keepJob(std::move(job));
  }
  return r;
}

Error FileLanes::handOver(Routing routing, size_t index, ArchiveReader& reader,
                          const EntryHeader& h, const MemberPlan& plan, int64_t offset) {
  size_t n = routing.size_;
  std::unique_ptr<Job> job = routing.job_ ? std::move(routing.job_) : takeJob(n, true);
  job->index = index;
  job->name = h.name;
  job->plan = plan;
  job->size = n;
  job->offset = -1;
  job->directory = plan.action == MemberPlan::Action::kDirectory;
  if (job->directory) {
    // Its files, and directories beneath it, follow it down its lane.
    for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
      if (it->path == plan.openPath) {
        dirs_.erase(it);
        break;
      }
    }
    remember(Directory{plan.openPath, static_cast<dev_t>(-1), ++pendingIds_, routing.lane_, true});
    directoriesHanded_ = true;
    submitJob(routing.lane_, routing.place_, std::move(job));
    return Error();
  }
  if (archiveFd_ >= 0 && offset >= 0) {
    // Read where it lies by the lane; the reader skips it.
    job->offset = offset;
    submitJob(routing.lane_, routing.place_, std::move(job));
    return Error();
  }
  if (job->reserved > 0) {
    // A larger buffer in place of the one the job had.
    job->buffer.replace(budget_, job->reserved);
    job->reserved = 0;
  }
  if (job->buffer.capacity < n) {
    // No memory for it: made here, streamed, as without lanes, once the
    // lanes are idle, since its directory may be one still to be made.
    keepJob(std::move(job));
    if (Error e = drain(); e.failed()) return e;
    auto buf = std::make_unique<uint8_t[]>(kCopyChunk);
    return makeHere(index, reader, h, plan, MutableBytes(buf.get(), kCopyChunk));
  }
  size_t got = 0;
  while (got < n) {
    Result<ArchiveReader::Piece> piece =
        reader.readContent(MutableBytes(job->buffer.data.get() + got, n - got));
    if (!piece) {
      keepJob(std::move(job));
      return piece.error();
    }
    got += static_cast<size_t>(piece->size);
  }
  submitJob(routing.lane_, routing.place_, std::move(job));
  return Error();
}

void FileLanes::submitJob(size_t lane, uint64_t place, std::unique_ptr<Job> job) {
  busy_.insert(place);
  const Deferral* defer = &deferrals_[lane];
  lanes_[lane]->submit([this, defer, job = std::move(job)]() mutable {
    if (job->directory) {
      Error e = maker_.makeDirectory(job->name, job->plan);
      size_t member = job->index;
      keepJob(std::move(job));
      if (e.failed()) record(member, std::move(e));
      return;
    }
    Result<Replacement> r = maker_.make(*defer, job->name, job->plan, contentOf(*job));
    if (r && r->alone) {
      MutexLock lock(mu_);
      alone_.push_back(std::move(job));
      anyAlone_.store(true);
      wakeReader();
      return;
    }
    size_t member = job->index;
    keepJob(std::move(job));
    if (!r) {
      record(member, std::move(r.error()));
    } else if (r->pending()) {
      addPending(member, std::move(*r));
    }
  });
}

Error FileLanes::makeHere(size_t index, ArchiveReader& reader, const EntryHeader& h,
                          const MemberPlan& plan, MutableBytes buf) {
  Result<Replacement> r =
      maker_.make(deferrals_.back(), h.name, plan, FileContent::fromArchive(reader, buf));
  if (r && r->alone) {
    // Nothing made yet: made once every lane is idle instead.
    if (Error e = drain(); e.failed()) return e;
    return maker_.makeAlone(h.name, plan, FileContent::fromArchive(reader, buf));
  }
  if (!r) return r.error();
  if (r->pending()) {
    // A later member at its place waits for its commit, as for a lane's.
    busy_.insert(placeOfPath(plan.openPath));
    addPending(index, std::move(*r));
  }
  return Error();
}

void FileLanes::addPending(size_t index, Replacement r) {
  MutexLock lock(mu_);
  pending_.emplace_back(index, std::move(r));
  pendingCount_.store(pending_.size());
  wakeReader();
}

void FileLanes::record(size_t index, Error e) {
  MutexLock lock(mu_);
  if (index < firstIndex_) {
    firstIndex_ = index;
    firstError_ = std::move(e);
  }
  failed_.store(true, std::memory_order_release);
}

size_t FileLanes::firstFailure() {
  MutexLock lock(mu_);
  return firstIndex_;
}

void FileLanes::waitForLanes() {
  // Rather than wait, the reading thread makes queued files itself, from
  // the far end of the queues: not while they may hold directories, which
  // what comes after them in their lane needs made first.
  for (auto& lane : lanes_) {
    while (!directoriesHanded_ && lane->runOneHere()) {
    }
  }
  for (auto& lane : lanes_) lane->waitIdle();
  directoriesHanded_ = false;
}

Error FileLanes::drain() {
  waitForLanes();
  busy_.clear();
  newHolds_ = 0;
  // The directories handed to lanes are made, or failed: looked at afresh.
  std::erase_if(dirs_, [](const Directory& d) { return d.pending; });
  // Lanes are idle, and their next files may be anywhere.
  for (HoldCache& cache : caches_) cache.clear();
  std::fill(laneDirs_.begin(), laneDirs_.end(), std::pair<dev_t, ino_t>{});
  std::vector<std::pair<size_t, Replacement>> pending;
  std::vector<std::unique_ptr<Job>> alone;
  {
    MutexLock lock(mu_);
    pending.swap(pending_);
    pendingCount_.store(0, std::memory_order_relaxed);
    alone.swap(alone_);
    anyAlone_.store(false, std::memory_order_relaxed);
  }
  replacing_ = !pending.empty() || !alone.empty();
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(alone.begin(), alone.end(),
            [](const auto& a, const auto& b) { return a->index < b->index; });
  if (alone.empty()) {
    commitSideBySide(pending);
  } else {
    commitInOrder(pending, alone);
  }
  maker_.drained();
  if (!failed()) return Error();
  MutexLock lock(mu_);
  return firstError_;
}

void FileLanes::beforeInputWait(int inputFd) {
  if (lanes_.empty()) return;
  if (!wake_.valid()) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) {
    // No way to be woken: the lanes' files in flight finish first, since
    // any may yet leave a replacement.
    waitForLanes();
    if (pendingCount_.load() > 0 || anyAlone_.load()) (void)drain();
    return;
  }
  // Announced before looking, as the lanes record before they look, so that
  // a replacement left meanwhile is seen here or wakes the poll.
  awaitingInput_.store(true);
  for (;;) {
    if (pendingCount_.load() > 0 || anyAlone_.load()) {
      awaitingInput_.store(false);
      (void)drain();
      return;
    }
    struct pollfd p[2] = {{inputFd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Input ready, or a poll that failed: the read tells.
    if (n < 0 || (p[1].revents & POLLIN) == 0) break;
    uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
  }
  awaitingInput_.store(false);
}

void FileLanes::wakeReader() {
  if (!awaitingInput_.load()) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void FileLanes::commitInOrder(std::vector<std::pair<size_t, Replacement>>& pending,
                              std::vector<std::unique_ptr<Job>>& alone) {
  std::vector<Replacement> done;
  size_t j = 0;
  for (size_t i = 0; i <= pending.size(); ++i) {
    size_t upTo = i < pending.size() ? pending[i].first : SIZE_MAX;
    for (; j < alone.size() && alone[j]->index < upTo; ++j) {
      Job& job = *alone[j];
      if (job.index < firstFailure()) {
        Error e = maker_.makeAlone(job.name, job.plan, contentOf(job));
        if (e.failed()) record(job.index, std::move(e));
      }
      keepJob(std::move(alone[j]));
    }
    if (i == pending.size()) break;
    auto& [index, r] = pending[i];
    if (index >= firstFailure()) {
      maker_.discard(r);
      continue;
    }
    Error e = maker_.check(r);
    if (e.ok()) e = maker_.exchange(r);
    if (e.failed()) {
      record(index, std::move(e));
      continue;
    }
    maker_.stands(r);
    done.push_back(std::move(r));
  }
  retire(std::move(done));
}

void FileLanes::commitSideBySide(std::vector<std::pair<size_t, Replacement>>& pending) {
  // The directories in archive order, each checked once, up to the
  // earliest failure.
  size_t cut = firstFailure();
  size_t n = 0;
  for (; n < pending.size() && pending[n].first < cut; ++n) {
    if (Error e = maker_.check(pending[n].second); e.failed()) {
      record(pending[n].first, std::move(e));
      break;
    }
  }
  // The exchanges, by the lanes side by side when there are enough to pay
  // for waking them; here in order, up to the first that fails, when not.
  constexpr size_t kBatch = 64;
  std::vector<Error> errors(n);
  size_t stand = n;
  if (n <= kBatch || lanes_.empty()) {
    for (size_t k = 0; k < n; ++k) {
      errors[k] = maker_.exchange(pending[k].second);
      if (errors[k].failed()) {
        stand = k;
        break;
      }
    }
  } else {
    for (size_t at = 0, lane = 0; at < n; at += kBatch, lane = (lane + 1) % lanes_.size()) {
      size_t end = std::min(n, at + kBatch);
      lanes_[lane]->submit([this, &pending, &errors, at, end] {
        for (size_t k = at; k < end; ++k) errors[k] = maker_.exchange(pending[k].second);
      });
    }
    waitForLanes();
    for (size_t k = 0; k < n; ++k) {
      if (errors[k].failed()) {
        stand = k;
        break;
      }
    }
    // Those past the first that failed must not stand.
    for (size_t k = stand + 1; k < n; ++k) {
      if (errors[k].ok()) maker_.putBack(pending[k].second);
    }
  }
  if (stand < n) record(pending[stand].first, std::move(errors[stand]));
  std::vector<Replacement> done;
  for (size_t k = 0; k < pending.size(); ++k) {
    Replacement& r = pending[k].second;
    if (k < stand) {
      maker_.stands(r);
      done.push_back(std::move(r));
    } else if (k > stand || k >= n) {
      // Not to stand; a failed exchange removed its own temporary.
      maker_.discard(r);
    }
  }
  retire(std::move(done));
}

void FileLanes::retire(std::vector<Replacement> done) {
  if (done.empty()) return;
  if (lanes_.empty()) {
    for (Replacement& r : done) maker_.retire(r);
    return;
  }
  // Removals are the slow part of a commit: lanes do them side by side, in
  // batches, before any file handed over after.
  constexpr size_t kBatch = 64;
  for (size_t at = 0, lane = 0; at < done.size(); at += kBatch, lane = (lane + 1) % lanes_.size()) {
    auto batch = std::make_shared<std::vector<Replacement>>();
    size_t end = std::min(done.size(), at + kBatch);
    batch->reserve(end - at);
    for (size_t k = at; k < end; ++k) batch->push_back(std::move(done[k]));
    lanes_[lane]->submit([this, batch] {
      for (Replacement& r : *batch) maker_.retire(r);
    });
  }
}

Error FileLanes::finish(size_t index, Error e) {
  if (e.failed()) record(index, std::move(e));
  Error result = drain();
  // Nothing may be left for a lane once the run goes on without them.
  waitForLanes();
  return result;
}

}  // namespace cairn
