// Extraction's worker threads: lanes that make small files while the
// reading thread goes on.
//
// Rules the threads live by:
// - The reading thread owns the reader, the routing and every field below
//   not marked with a mutex. It alone reads the archive, submits jobs and
//   decides what waits for what.
// - A lane is one thread. It makes the files handed to it through the
//   MemberMaker, oldest first, each from the job's own copy of the content;
//   it touches nothing of the reading thread's but the maker, which any
//   thread may call. While the reading thread drains, it takes each lane's
//   newest queued job and makes that file itself as the lane makes an
//   older one: a lane's jobs may then run two at a time, and out of the
//   order they were handed over. That is safe because no two of them share
//   a place (below).
// - At most one file per place (its directory's path and its name) is in
//   flight; members that may depend on files in flight (links, files at a
//   busy or unknown place, large files, refusals) wait for every lane to
//   be idle first, and so do directories at busy or unknown places.
// - A job never ends the run: it records its failure by the member's index
//   under `mu_`, and the reading thread, which looks between members,
//   stops handing work over and returns the earliest failure in archive
//   order once every lane is idle.
// - New content for an entry already there, a file this run made
//   included, is written beside it by whichever thread makes the member,
//   and replaces it only at a drain, with every lane idle, and only before
//   the earliest failure: entries after a failed member stay as they were,
//   however many threads ran. The replacements of one drain are each at a
//   place of their own, so only that failure orders them: their
//   directories are checked in archive order, the names exchanged by the
//   lanes side by side and put back past an exchange that failed, and the
//   entries replaced removed by the lanes after. Before the reading thread
//   waits for input between members, it drains if any wait
//   (beforeInputWait).
// - Those temporaries are bounded (kMostTemporaries), for a stop removes
//   each, and so are the directories held open for them (`held`, shared by
//   the temporaries of one directory). A lane that finds neither free, or
//   a file to rewrite in place, leaves the member to the reading thread at
//   the next drain (`alone_`), in archive order; once a drain found
//   replacements, the reading thread drains before the files in flight
//   could need more than are left.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/entry.h"
#include "tar/extract_content.h"
#include "tar/extract_plan.h"
#include "tar/extraction.h"
#include "tar/parallel.h"
#include "tar/replacement.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/mutex.h"
#include "util/stream.h"
#include "util/workers.h"

namespace cairn {

class ArchiveReader;

// What FileLanes makes members' files with, so that a test can put a fake
// in its place. make(), exchange() and discard() run on the lanes and the
// reading thread, several at once; the others on the reading thread.
class MemberMaker {
 public:
  virtual ~MemberMaker() = default;
  // Makes the file of the member named `name` as makeFile does with its
  // replacement deferred through `defer`: new content for an entry already
  // there comes back pending, for the steps of a commit, or for discard();
  // or `alone`, nothing done, for makeAlone() at the next drain.
  virtual Result<Replacement> make(const Deferral& defer, std::string_view name,
                                   const MemberPlan& plan, FileContent content) = 0;
  // As a run alone makes it, a replacement put in place at once; every
  // lane idle.
  virtual Error makeAlone(std::string_view name, const MemberPlan& plan, FileContent content) = 0;
  // The directory member named `name`, as makeDirectoryMember makes it.
  virtual Error makeDirectory(std::string_view name, const MemberPlan& plan) = 0;
  // A commit's steps (checkReplacement and the rest): check() in archive
  // order, every lane idle; stands() before any later member is made;
  // retire() removes the entry replaced, on any thread.
  virtual Error check(const Replacement& r) = 0;
  virtual Error exchange(Replacement& r) = 0;
  virtual void putBack(Replacement& r) = 0;
  virtual void stands(const Replacement& r) = 0;
  virtual void retire(Replacement& r) = 0;
  virtual void discard(Replacement& r) = 0;
  // A drain's commits are done.
  virtual void drained() = 0;
};

// The maker the tool runs with: makeFile and the replacement's steps on
// the disk.
class DiskMaker final : public MemberMaker {
 public:
  explicit DiskMaker(const Extraction& x) : x_(x) {}
  Result<Replacement> make(const Deferral& defer, std::string_view name, const MemberPlan& plan,
                           FileContent content) override;
  Error makeAlone(std::string_view name, const MemberPlan& plan, FileContent content) override;
  Error makeDirectory(std::string_view name, const MemberPlan& plan) override;
  Error check(const Replacement& r) override;
  Error exchange(Replacement& r) override;
  void putBack(Replacement& r) override;
  void stands(const Replacement& r) override;
  void retire(Replacement& r) override;
  void discard(Replacement& r) override;
  void drained() override;

 private:
  const Extraction& x_;
  CommitCheck check_;  // the reading thread's
};

// Where a file lies, the path of its directory relative to the root and
// its name there, as a 64-bit digest: two places taken for one only make a
// member wait for the other, never the reverse. Never 0.
uint64_t placeKey(std::string_view dir, std::string_view name);

// The places of files in flight: a set of place keys that holds up to
// `capacity` of them and forgets them all at once, at the cost of those
// it holds, not of its size.
class PlaceSet {
 public:
  explicit PlaceSet(size_t capacity);
  size_t size() const { return used_.size(); }
  bool contains(uint64_t key) const;
  // Requires size() < capacity.
  void insert(uint64_t key);
  void clear();

 private:
  size_t slotOf(uint64_t key) const;

  std::vector<uint64_t> slots_;  // 0: free; open addressing, a power of two
  std::vector<size_t> used_;     // the slots taken, for clear()
};

class FileLanes {
 private:
  // One small file for a lane: everything it needs, its content included.
  struct Job {
    size_t index = 0;  // the member's place in the archive
    std::string name;  // the member's name, for refusals
    MemberPlan plan;
    BudgetedBuffer buffer;
    size_t size = 0;      // of the content
    size_t reserved = 0;  // taken from the budget for a larger buffer
    // When at least 0, the content is not in `buffer` but at this offset
    // of the archive, read there by whichever thread makes the file; then
    // `reserved` counts the content against the budget until it is made.
    int64_t offset = -1;
    bool directory = false;  // a directory member to make, no content
  };

 public:
  // Starts up to `wanted` lanes; lanes() says how many the system gave.
  // With none, every member is the reading thread's, made once the lanes
  // are idle (kDrainThenInline), as in a run alone. Members' files are made
  // by `maker`; `beneath` as Extraction says; replacements beside the lanes
  // hold up to `held` directories open at once.
  FileLanes(MemberMaker& maker, bool beneath, int wanted, int held);
  ~FileLanes();
  FileLanes(const FileLanes&) = delete;
  FileLanes& operator=(const FileLanes&) = delete;

  int lanes() const { return static_cast<int>(lanes_.size()); }

  // The archive being read lies at `name` in the directory of identity
  // (dev, ino): a file member there is the reading thread's, to be refused.
  void setInputPlace(dev_t dev, ino_t ino, std::string name);

  // The archive is a regular file open at `fd`, named `name` in messages:
  // a file handed over then takes its content from there by offset, so the
  // reading thread copies none of it, and only skips it.
  void setArchiveFile(int fd, std::string name);

  // True once a lane has failed: the reading thread then hands nothing
  // more over and ends the run with finish().
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Which thread makes a member, and what route() set aside for the
  // handOver that follows: the lane and place of its file, and for kLane
  // the job its content fills, its bytes already taken from the budget.
  // What it holds goes back should it be dropped.
  class Routing {
   public:
    Routing(Routing&& other) noexcept = default;
    Routing& operator=(Routing&&) = delete;
    ~Routing() {
      if (job_) owner_->keepJob(std::move(job_));
    }
    Route route() const { return route_; }

   private:
    friend class FileLanes;
    explicit Routing(FileLanes* owner) : owner_(owner) {}

    FileLanes* owner_;
    Route route_ = Route::kDrainThenInline;
    size_t size_ = 0;  // of the member's content
    size_t lane_ = 0;  // kLane, kDrainThenLane
    uint64_t place_ = 0;
    std::unique_ptr<Job> job_;  // kLane
  };

  // The reading thread made the directory `rel` by mkdir in its parent,
  // and it has identity `id`: when that parent was reached without a link,
  // so is the new directory, which its files then need not open to learn.
  void madeDirectory(const std::string& rel, std::pair<dev_t, ino_t> id);

  // Routes the member with `plan`; `small` as RouteFacts says.
  Routing route(const MemberPlan& plan, bool small, int64_t size);

  // Reads the member's content and hands it to its directory's lane (a
  // directory member: to the lane its files will take). Takes
  // the Routing of a route() of kLane, or of kDrainThenLane once drain()
  // has returned. Fails only as reading the archive fails; then, as in a
  // run alone, nothing is made for the member. With setArchiveFile, the
  // content is not read but left for the reader to skip, and `offset` is
  // where it starts in the archive file.
  Error handOver(Routing routing, size_t index, ArchiveReader& reader, const EntryHeader& h,
                 const MemberPlan& plan, int64_t offset = -1);

  // Makes member `index`'s file on the reading thread beside the lanes
  // (kInline), from the archive through `buf`: a replacement it makes
  // waits, as the lanes' do, for the next drain, or is made once the lanes
  // are idle when it cannot wait.
  Error makeHere(size_t index, ArchiveReader& reader, const EntryHeader& h, const MemberPlan& plan,
                 MutableBytes buf) CAIRN_EXCLUDES(mu_);

  // Waits for every lane to be idle, then makes the members lanes left to
  // it and commits the replacements made, both before the earliest
  // failure, and discards the others. The earliest failure in archive
  // order, if any.
  Error drain();

  // The reading thread is about to wait for input at `inputFd` that has
  // not come yet: a drain when replacements or members lanes left to it
  // wait for one, now or once a lane leaves one while the input is still
  // awaited, so that none waits across the wait. Another process may move
  // their directories meanwhile, and a run alone made them before it
  // waited. Returns once the input is ready (or the drain is done); a
  // failure is recorded as a drain's is.
  void beforeInputWait(int inputFd);

  // The end of the run: drain(), the entries replaced removed, and the
  // earliest failure in archive order among the lanes' and `e`, the
  // reading thread's own for member `index` (none when `e` is not a
  // failure).
  Error finish(size_t index, Error e);

 private:
  struct Directory {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t lane = 0;
    // Handed to `lane` to make, not yet known made: what is beneath it goes
    // down that lane or waits for the lanes. Its identity is a stand-in,
    // one of its own, till the next drain forgets it.
    bool pending = false;
  };

  // The directory of `rel` as reached without passing a symbolic link, or
  // nullptr; in *name its last name.
  const Directory* placeOf(const std::string& rel, std::string_view* name);
  const Directory* directory(std::string_view dir);
  // Remembers `d`, giving it the next lane, as the most recent.
  Directory* remember(Directory d);
  // The content `job` holds or points to.
  FileContent contentOf(const Job& job) const;
  void record(size_t index, Error e) CAIRN_EXCLUDES(mu_);
  // A replacement made for member `index`, to commit at the next drain.
  void addPending(size_t index, Replacement r) CAIRN_EXCLUDES(mu_);
  size_t firstFailure() CAIRN_EXCLUDES(mu_);
  // Waits for every lane to be idle, the reading thread making queued
  // files itself meanwhile.
  void waitForLanes();
  // A drain's commits of `pending`, sorted by member: side by side, or in
  // archive order with the members lanes left `alone` (sorted alike) made
  // among them.
  void commitSideBySide(std::vector<std::pair<size_t, Replacement>>& pending);
  void commitInOrder(std::vector<std::pair<size_t, Replacement>>& pending,
                     std::vector<std::unique_ptr<Job>>& alone);
  // Records `job`'s place as in flight and queues it on `lane`.
  void submitJob(size_t lane, uint64_t place, std::unique_ptr<Job> job);
  // After a lane left something for the next drain: wakes the reading
  // thread should it wait for input.
  void wakeReader();
  // Hands the entries replaced, left under temporaries' names, to the
  // lanes to remove.
  void retire(std::vector<Replacement> done);

  // A job whose buffer can hold `n` bytes once handOver grows it, what it
  // lacks taken from the budget (waiting for it when `wait`); nullptr when
  // that does not fit. With an archive file, the job holds no content and
  // the budget counts what a buffer for it would take.
  std::unique_ptr<Job> takeJob(size_t n, bool wait) CAIRN_EXCLUDES(jobsMu_);
  // Gives back what `job` reserved, then keeps it for reuse or frees it.
  void keepJob(std::unique_ptr<Job> job) CAIRN_EXCLUDES(jobsMu_);

  // Set once; the maker is called by the lanes.
  MemberMaker& maker_;
  const bool beneath_;
  std::vector<std::unique_ptr<WorkerPool>> lanes_;
  ByteBudget budget_{kHeldBytes};
  // The temporaries beside the lanes, one kept for a replacement made
  // alone, and the directories held for them.
  Bound temps_{static_cast<int>(kMostTemporaries) - 1};
  Bound holds_;
  // Each lane's directories held lately, and last the reading thread's,
  // with what a replacement each makes takes.
  std::vector<HoldCache> caches_;
  std::vector<Deferral> deferrals_;

  // The reading thread's alone.
  PlaceSet busy_;                // files in flight since the last drain
  std::vector<Directory> dirs_;  // recently used, most recent first
  bool inputKnown_ = false;
  dev_t inputDev_ = 0;
  ino_t inputIno_ = 0;
  std::string inputName_;
  size_t nextLane_ = 0;
  ino_t pendingIds_ = 0;  // the stand-in identities given so far
  // Directories were handed to lanes since the lanes were last idle.
  bool directoriesHanded_ = false;
  // The directory and file members routed so far.
  size_t directoriesMet_ = 0;
  size_t filesMet_ = 0;
  uint64_t madeHere_ = 0;  // the last place whose file waited for one in flight
  int archiveFd_ = -1;     // setArchiveFile's
  std::string archiveName_;
  // The last drain found replacements: the next files are bounded by what
  // they may hold. So at first, until a drain finds none.
  bool replacing_ = true;
  // Since the last drain, the times a lane was handed a file of another
  // directory than its last: each may hold one more.
  size_t newHolds_ = 0;
  std::vector<std::pair<dev_t, ino_t>> laneDirs_;  // each lane's last

  // Shared with the lanes.
  std::atomic<bool> failed_{false};
  Mutex mu_;
  size_t firstIndex_ CAIRN_GUARDED_BY(mu_) = SIZE_MAX;
  Error firstError_ CAIRN_GUARDED_BY(mu_);
  std::vector<std::pair<size_t, Replacement>> pending_ CAIRN_GUARDED_BY(mu_);
  std::atomic<size_t> pendingCount_{0};  // pending_.size(), read without mu_
  // Jobs a lane left to the reading thread, made at the next drain.
  std::vector<std::unique_ptr<Job>> alone_ CAIRN_GUARDED_BY(mu_);
  std::atomic<bool> anyAlone_{false};  // !alone_.empty(), read without mu_
  // The reading thread waits for input in beforeInputWait: a lane that
  // leaves a replacement or a member to it then wakes it through `wake_`,
  // an eventfd the reading thread makes before it first waits.
  std::atomic<bool> awaitingInput_{false};
  UniqueFd wake_;
  Mutex jobsMu_;
  std::vector<std::unique_ptr<Job>> spareJobs_ CAIRN_GUARDED_BY(jobsMu_);
};

}  // namespace cairn
