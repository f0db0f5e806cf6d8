#include "tar/extract_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
// Files handed over between drains: bounds the record of places in flight.
constexpr size_t kBusyPlaces = 8192;

// Jobs kept for reuse, and the largest buffer one keeps: 4 MiB of the
// budget at most, so what lanes keep never stops the reading thread.
constexpr size_t kSpareJobs = 256;
constexpr size_t kKeptBytes = 16 << 10;

}  // namespace

Result<Replacement> DiskMaker::make(std::string_view name, const MemberPlan& plan,
                                    FileContent content) {
  return makeFile(x_, name, plan, content, true);
}

Error DiskMaker::commit(const Replacement& r) { return commitReplacement(x_, r); }

void DiskMaker::discard(const Replacement& r) { discardReplacement(x_, r); }

FileLanes::FileLanes(MemberMaker& maker, bool beneath, int wanted)
    : maker_(maker), beneath_(beneath) {
  // One lane of one thread each. The files of one directory go down one
  // lane: files made in one directory at once only queue on its lock in
  // the kernel, while different directories proceed side by side.
  for (int i = 0; i < wanted; ++i) {
    auto lane = std::make_unique<WorkerPool>(1);
    if (lane->threads() == 0) break;  // refused: go on with those we have
    lanes_.push_back(std::move(lane));
  }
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
  if (n <= job->buffer.capacity) return job;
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

void FileLanes::setInputPlace(dev_t dev, ino_t ino, std::string name) {
  inputKnown_ = true;
  inputDev_ = dev;
  inputIno_ = ino;
  inputName_ = std::move(name);
}

const FileLanes::Directory* FileLanes::directory(const std::string& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end(); ++it) {
    if (it->path == dir) {
      if (it != dirs_.begin()) std::rotate(dirs_.begin(), it, it + 1);
      return &dirs_.front();
    }
  }
  // Opened only to learn that no link is on the way, and what it is: each
  // member is still resolved beneath the root when it is made.
  Result<UniqueFd> fd =
      openWithoutLinks(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, beneath_);
  if (!fd) return nullptr;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return nullptr;
  Directory d{dir, st.st_dev, st.st_ino, 0};
  // Directories take the lanes in turn, so consecutive ones, as archives
  // hold them, are written side by side.
  d.lane = nextLane_++ % lanes_.size();
  if (dirs_.size() == kRememberedDirectories) dirs_.pop_back();
  dirs_.insert(dirs_.begin(), std::move(d));
  return &dirs_.front();
}

const FileLanes::Directory* FileLanes::placeOf(const std::string& rel, std::string* name) {
  DirAndBase at = splitDirBase(rel);
  *name = at.base;
  return directory(at.hasDir ? std::string(at.dir) : std::string(1, '.'));
}

FileLanes::Routing FileLanes::route(const MemberPlan& plan, bool small, int64_t size) {
  Routing r(this);
  r.size_ = static_cast<size_t>(size);
  if (lanes_.empty()) return r;  // every thread refused: as in a run alone
  RouteFacts f;
  f.action = plan.action;
  f.small = small;
  const Directory* d = nullptr;
  std::string name;
  bool fileToPlace = plan.action == MemberPlan::Action::kFile && small;
  if (fileToPlace || (plan.action == MemberPlan::Action::kDirectory && plan.openPath != ".")) {
    d = placeOf(plan.openPath, &name);
  }
  f.placeKnown = d != nullptr;
  Place place;
  if (d != nullptr) {
    place = Place{d->path, name};
    f.placeBusy = busy_.count(place) != 0;
    f.placeMadeHere = fileToPlace && place == madeHere_;
    f.inputPlace = inputKnown_ && d->dev == inputDev_ && d->ino == inputIno_ && name == inputName_;
    // Replacements waiting for a drain count too: each holds a temporary.
    f.placesFull = busy_.size() + pendingCount_.load(std::memory_order_relaxed) >= kBusyPlaces;
  }
  std::unique_ptr<Job> job;
  if (fileToPlace && d != nullptr && !f.placeBusy && !f.placesFull && !f.inputPlace) {
    job = takeJob(r.size_, false);
    f.lanesFull = job == nullptr;
  }
  r.route_ = routeMember(f);
  if (r.route_ == Route::kLane || r.route_ == Route::kDrainThenLane) {
    r.lane_ = d->lane;
    r.place_ = place;
  }
  if (fileToPlace && f.placeBusy) madeHere_ = std::move(place);
  if (r.route_ == Route::kLane) {
    r.job_ = std::move(job);
  } else if (job) {
    keepJob(std::move(job));
  }
  return r;
}

Error FileLanes::handOver(Routing routing, size_t index, ArchiveReader& reader,
                          const EntryHeader& h, const MemberPlan& plan) {
  size_t n = routing.size_;
  std::unique_ptr<Job> job = routing.job_ ? std::move(routing.job_) : takeJob(n, true);
  if (job->reserved > 0) {
    // A larger buffer in place of the one the job had.
    job->buffer.replace(budget_, job->reserved);
    job->reserved = 0;
  }
  if (job->buffer.capacity < n) {
    // No memory for it: made here, streamed, as without lanes.
    keepJob(std::move(job));
    auto buf = std::make_unique<uint8_t[]>(kCopyChunk);
    return makeHere(index, reader, h, plan, MutableBytes(buf.get(), kCopyChunk));
  }
  job->index = index;
  job->name = h.name;
  job->plan = plan;
  job->size = n;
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
  busy_.insert(std::move(routing.place_));
  lanes_[routing.lane_]->submit([this, job = std::move(job)]() mutable {
    Result<Replacement> r = maker_.make(
        job->name, job->plan, FileContent::fromBytes(Bytes(job->buffer.data.get(), job->size)));
    size_t member = job->index;
    keepJob(std::move(job));
    if (!r) {
      record(member, std::move(r.error()));
    } else if (r->pending()) {
      addPending(member, std::move(*r));
    }
  });
  return Error();
}

Error FileLanes::makeHere(size_t index, ArchiveReader& reader, const EntryHeader& h,
                          const MemberPlan& plan, MutableBytes buf) {
  Result<Replacement> r = maker_.make(h.name, plan, FileContent::fromArchive(reader, buf));
  if (!r) return r.error();
  if (r->pending()) addPending(index, std::move(*r));
  return Error();
}

void FileLanes::addPending(size_t index, Replacement r) {
  MutexLock lock(mu_);
  pending_.emplace_back(index, std::move(r));
  pendingCount_.store(pending_.size(), std::memory_order_relaxed);
}

void FileLanes::record(size_t index, Error e) {
  MutexLock lock(mu_);
  if (index < firstIndex_) {
    firstIndex_ = index;
    firstError_ = std::move(e);
  }
  failed_.store(true, std::memory_order_release);
}

Error FileLanes::drain() {
  // Rather than wait, the reading thread makes queued files itself.
  for (auto& lane : lanes_) {
    while (lane->runOneHere()) {
    }
  }
  for (auto& lane : lanes_) lane->waitIdle();
  busy_.clear();
  std::vector<std::pair<size_t, Replacement>> pending;
  {
    MutexLock lock(mu_);
    pending.swap(pending_);
    pendingCount_.store(0, std::memory_order_relaxed);
  }
  std::sort(pending.begin(), pending.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, r] : pending) {
    bool before = false;
    {
      MutexLock lock(mu_);
      before = index < firstIndex_;
    }
    if (!before) {
      maker_.discard(r);
      continue;
    }
    if (Error e = maker_.commit(r); e.failed()) record(index, std::move(e));
  }
  if (!failed()) return Error();
  MutexLock lock(mu_);
  return firstError_;
}

Error FileLanes::finish(size_t index, Error e) {
  if (e.failed()) record(index, std::move(e));
  return drain();
}

}  // namespace cairn
