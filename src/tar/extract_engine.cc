#include "tar/extract_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "archive/reader.h"
#include "tar/beneath.h"
#include "tar/tar.h"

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

struct FileLanes::Job {
  size_t index = 0;  // the member's place in the archive
  std::string name;  // the member's name, for refusals
  MemberPlan plan;
  BudgetedBuffer buffer;
  size_t size = 0;  // of the content
};

FileLanes::FileLanes(const Extraction& x, int wanted) : x_(x) {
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

bool FileLanes::reserveBuffer(size_t n, bool wait) {
  if (!nextJob_) {
    MutexLock lock(jobsMu_);
    if (!spareJobs_.empty()) {
      nextJob_ = std::move(spareJobs_.back());
      spareJobs_.pop_back();
    }
  }
  if (!nextJob_) nextJob_ = std::make_unique<Job>();
  if (n <= nextJob_->buffer.capacity) return true;
  size_t want = bufferBytesFor(n);
  if (wait) {
    budget_.take(want);
  } else if (!budget_.tryTake(want)) {
    return false;
  }
  nextBytes_ = want;
  return true;
}

void FileLanes::unreserveBuffer() {
  if (nextBytes_ > 0) budget_.give(nextBytes_);
  nextBytes_ = 0;
}

void FileLanes::keepJob(std::unique_ptr<Job> job) {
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
  int fd = openWithoutLinks(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, x_.beneath);
  if (fd < 0) return nullptr;
  struct stat st;
  int err = ::fstat(fd, &st);
  ::close(fd);
  if (err != 0) return nullptr;
  Directory d{dir, st.st_dev, st.st_ino, 0};
  // Directories take the lanes in turn, so consecutive ones, as archives
  // hold them, are written side by side.
  d.lane = nextLane_++ % lanes_.size();
  if (dirs_.size() == kRememberedDirectories) dirs_.pop_back();
  dirs_.insert(dirs_.begin(), std::move(d));
  return &dirs_.front();
}

const FileLanes::Directory* FileLanes::placeOf(const std::string& rel, std::string* name) {
  size_t slash = rel.rfind('/');
  *name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  return directory(slash == std::string::npos ? std::string(1, '.') : rel.substr(0, slash));
}

Route FileLanes::route(const MemberPlan& plan, bool small, int64_t size) {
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
  bool took = false;
  if (fileToPlace && d != nullptr && !f.placeBusy && !f.placesFull && !f.inputPlace) {
    took = reserveBuffer(static_cast<size_t>(size), false);
    f.lanesFull = !took;
  }
  Route r = routeMember(f);
  if (r == Route::kLane || r == Route::kDrainThenLane) {
    routedLane_ = d->lane;
    routedPlace_ = place;
  }
  if (fileToPlace && f.placeBusy) madeHere_ = std::move(place);
  reserved_ = r == Route::kLane && took;
  if (took && !reserved_) unreserveBuffer();
  return r;
}

Error FileLanes::handOver(size_t index, ArchiveReader& reader, const EntryHeader& h,
                          const MemberPlan& plan, int64_t size) {
  auto n = static_cast<size_t>(size);
  if (!reserved_) (void)reserveBuffer(n, true);
  reserved_ = false;
  std::unique_ptr<Job> job = std::move(nextJob_);
  if (nextBytes_ > 0) {
    // A larger buffer in place of the one the job had.
    job->buffer.replace(budget_, nextBytes_);
    nextBytes_ = 0;
  }
  if (job->buffer.capacity < n) {
    // No memory for it: made here, streamed, as without lanes.
    keepJob(std::move(job));
    auto buf = std::make_unique<uint8_t[]>(kCopyChunk);
    Result<Replacement> r =
        makeFile(x_, h.name, plan,
                 FileContent::fromArchive(reader, MutableBytes(buf.get(), kCopyChunk)), true);
    if (!r) return r.error();
    if (r->pending()) addPending(index, std::move(*r));
    return Error();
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
  busy_.insert(std::move(routedPlace_));
  lanes_[routedLane_]->submit([this, job = std::move(job)]() mutable {
    Result<Replacement> r =
        makeFile(x_, job->name, job->plan,
                 FileContent::fromBytes(Bytes(job->buffer.data.get(), job->size)), true);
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
      discardReplacement(x_, r);
      continue;
    }
    if (Error e = commitReplacement(x_, r); e.failed()) record(index, std::move(e));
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
