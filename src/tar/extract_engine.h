// Extraction's worker threads: lanes that make small files while the
// reading thread goes on.
//
// Rules the threads live by:
// - The reading thread owns the reader, the routing and every field below
//   not marked with a mutex. It alone reads the archive, submits jobs and
//   decides what waits for what.
// - A lane is one thread. It runs makeFile for the jobs handed to it, in
//   the order they were handed over, from the job's own copy of the
//   content; it touches nothing of the reading thread's but the Extraction,
//   which is constant while lanes run (its record of made directories
//   guards itself).
// - At most one file per place (its directory's path and its name) is in
//   flight; members that may depend on files in flight (links, files at a
//   busy or unknown place, large files, refusals) wait for every lane to
//   be idle first, and so do directories at busy or unknown places.
// - A job never ends the run: it records its failure by the member's index
//   under `mu_`, and the reading thread, which looks between members,
//   stops handing work over and returns the earliest failure in archive
//   order once every lane is idle.
// - New content for an entry already there is written beside it by
//   whichever thread makes the member, and replaces it only at a drain,
//   with every lane idle, in archive order and only before the earliest
//   failure: entries after a failed member stay as they were, however
//   many threads ran.
// - A lane done with a job gives it back, with its buffer, under `jobsMu_`,
//   and the reading thread fills it again for a later file: a buffer the
//   reading thread allocates and a lane frees makes the threads contend for
//   the allocator's locks. The budget counts every buffer's capacity, in
//   flight or kept.
// - Before destruction every lane is idle: the destructor waits for them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tar/extract_make.h"
#include "tar/extract_plan.h"
#include "tar/parallel.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/workers.h"

namespace cairn {

class ArchiveReader;

// Where a file lies: the path of its directory, relative to the root, and
// its name there.
struct Place {
  std::string dir;
  std::string name;
  auto operator<=>(const Place&) const = default;
};

class FileLanes {
 public:
  // Starts up to `wanted` lanes; lanes() says how many the system gave.
  FileLanes(const Extraction& x, int wanted);
  ~FileLanes();
  FileLanes(const FileLanes&) = delete;
  FileLanes& operator=(const FileLanes&) = delete;

  int lanes() const { return static_cast<int>(lanes_.size()); }

  // The archive being read lies at `name` in the directory of identity
  // (dev, ino): a file member there is the reading thread's, to be refused.
  void setInputPlace(dev_t dev, ino_t ino, std::string name);

  // True once a lane has failed: the reading thread then hands nothing
  // more over and ends the run with finish().
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Which thread makes the member with `plan`; `small` as RouteFacts says.
  // kLane reserves its content's bytes for the handOver that follows.
  Route route(const MemberPlan& plan, bool small, int64_t size);

  // Reads the member's content and hands it to its directory's lane. Must
  // follow a route() of kLane, or a drain() after one of kDrainThenLane.
  // Fails only as reading the archive fails; then, as in a run alone,
  // nothing is made for the member.
  Error handOver(size_t index, ArchiveReader& reader, const EntryHeader& h, const MemberPlan& plan,
                 int64_t size);

  // A replacement made beside the lanes for member `index`, to commit in
  // archive order at the next drain.
  void addPending(size_t index, Replacement r) CAIRN_EXCLUDES(mu_);

  // Waits for every lane to be idle, then commits the replacements made
  // before the earliest failure and discards the others. The earliest
  // failure in archive order, if any.
  Error drain();

  // The end of the run: drain(), and the earliest failure in archive order
  // among the lanes' and `e`, the reading thread's own for member `index`
  // (none when `e` is not a failure).
  Error finish(size_t index, Error e);

 private:
  struct Directory {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t lane = 0;
  };

  // The directory of `rel` as reached without passing a symbolic link, or
  // nullptr; in *name its last name.
  const Directory* placeOf(const std::string& rel, std::string* name);
  const Directory* directory(const std::string& dir);
  void record(size_t index, Error e) CAIRN_EXCLUDES(mu_);

  // One small file for a lane: everything it needs, its content included.
  struct Job;
  // Makes sure nextJob_ can hold `n` bytes, taking what its buffer lacks
  // from the budget (waiting for it when `wait`); false when that does not
  // fit.
  bool reserveBuffer(size_t n, bool wait) CAIRN_EXCLUDES(jobsMu_);
  void unreserveBuffer();
  // Keeps a lane's finished job for reuse, or frees it.
  void keepJob(std::unique_ptr<Job> job) CAIRN_EXCLUDES(jobsMu_);

  // Set once; read by the lanes.
  const Extraction& x_;
  std::vector<std::unique_ptr<WorkerPool>> lanes_;
  ByteBudget budget_{kHeldBytes};

  // The reading thread's alone.
  std::set<Place> busy_;         // files in flight since the last drain
  std::vector<Directory> dirs_;  // recently used, most recent first
  bool inputKnown_ = false;
  dev_t inputDev_ = 0;
  ino_t inputIno_ = 0;
  std::string inputName_;
  size_t nextLane_ = 0;
  Place madeHere_;         // the last place whose file waited for one in flight
  bool reserved_ = false;  // route() took the bytes of the next handOver
  // Where route() sent the member a handOver follows: drain() between them
  // changes neither.
  size_t routedLane_ = 0;
  Place routedPlace_;
  // The job the next handOver fills, and the bytes route() took for the
  // larger buffer it needs (0: its buffer is large enough).
  std::unique_ptr<Job> nextJob_;
  size_t nextBytes_ = 0;

  // Shared with the lanes.
  std::atomic<bool> failed_{false};
  Mutex mu_;
  size_t firstIndex_ CAIRN_GUARDED_BY(mu_) = SIZE_MAX;
  Error firstError_ CAIRN_GUARDED_BY(mu_);
  std::vector<std::pair<size_t, Replacement>> pending_ CAIRN_GUARDED_BY(mu_);
  std::atomic<size_t> pendingCount_{0};  // pending_.size(), read without mu_
  Mutex jobsMu_;
  std::vector<std::unique_ptr<Job>> spareJobs_ CAIRN_GUARDED_BY(jobsMu_);
};

}  // namespace cairn
