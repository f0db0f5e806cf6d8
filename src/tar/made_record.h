// The record of the entries one extraction made: its directories by
// identity, its files by path, the recorded bits waiting for the last
// member. Any thread may use it.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"

namespace cairn {

// A set of values in sorted runs whose sizes halve from the first to the
// last, the newest values in a short unsorted tail: no more than the values'
// own bytes, and a lookup of a binary search a run, however many are added.
template <typename T>
class SortedRuns {
 public:
  void add(T value) {
    tail_.push_back(value);
    if (tail_.size() < 64) return;
    std::sort(tail_.begin(), tail_.end());
    runs_.push_back(std::move(tail_));
    tail_.clear();
    // Merging the last two runs while the newer is at least half the older
    // keeps the runs few (about log2 of the values) and the work a log
    // factor.
    while (runs_.size() >= 2 && 2 * runs_.back().size() >= runs_[runs_.size() - 2].size()) {
      std::vector<T> newer = std::move(runs_.back());
      runs_.pop_back();
      std::vector<T> merged(runs_.back().size() + newer.size());
      std::merge(runs_.back().begin(), runs_.back().end(), newer.begin(), newer.end(),
                 merged.begin());
      runs_.back() = std::move(merged);
    }
  }

  bool contains(const T& value) const {
    if (std::find(tail_.begin(), tail_.end(), value) != tail_.end()) return true;
    for (const std::vector<T>& run : runs_) {
      if (std::binary_search(run.begin(), run.end(), value)) return true;
    }
    return false;
  }

 private:
  std::vector<std::vector<T>> runs_;
  std::vector<T> tail_;
};

// The directories and files this run made, so that only those directories
// take the bits a later member records for them and only those files are
// the sources of real hard links or are replaced without a temporary; and
// the recorded bits that must wait for the last member. Any thread may call
// it.
class MadeEntries {
 public:
  using Id = std::pair<dev_t, ino_t>;

  // Directories by identity, as mkdir's status gives it.
  void addDirectory(Id id) CAIRN_EXCLUDES(mu_);
  bool madeDirectory(Id id) CAIRN_EXCLUDES(mu_);
  // Files by the path they were made at, relative to the root (a member's
  // openPath): a hash of it, 8 bytes a file, and no status call for it.
  // Only this run changes a name it made, and a link member never does.
  void addFile(std::string_view path) CAIRN_EXCLUDES(mu_);
  bool madeFile(std::string_view path) CAIRN_EXCLUDES(mu_);
  // The bits `perm` are applied to the made directory `id`, at `path`
  // (relative to the root), after the last member; a later member that
  // records bits for it may change that (clearLater).
  void setLater(Id id, std::string path, uint32_t perm) CAIRN_EXCLUDES(mu_);
  void clearLater(Id id) CAIRN_EXCLUDES(mu_);

  struct Later {
    Id id;
    std::string path;
    uint32_t perm;
  };
  // Calls `apply` for what setLater recorded, deepest path first, until it
  // fails; forgets it all. Paths are made one at a time, as they are given.
  Error applyLater(const std::function<Error(const Later&)>& apply) CAIRN_EXCLUDES(mu_);

 private:
  Mutex mu_;
  SortedRuns<Id> directories_ CAIRN_GUARDED_BY(mu_);
  SortedRuns<uint64_t> files_ CAIRN_GUARDED_BY(mu_);
  // Recorded bits, with each path stored as the end that follows the path
  // of an earlier entry it lies beneath (`parent`, or SIZE_MAX for none): a
  // chain of 10,000 read-only directories costs its names, not the sum of
  // its paths' lengths.
  struct LaterEntry {
    Id id;
    uint32_t perm;
    bool live;
    size_t parent;
    size_t length;  // of the whole path
    std::string tail;
  };
  std::string pathOf(size_t index) const CAIRN_REQUIRES(mu_);
  std::vector<LaterEntry> laters_ CAIRN_GUARDED_BY(mu_);
  std::map<Id, size_t> laterIndex_ CAIRN_GUARDED_BY(mu_);
  // The entries each beneath the one before, ending at the last recorded,
  // and that one's path: where the next path most likely lies.
  std::vector<size_t> chain_ CAIRN_GUARDED_BY(mu_);
  std::string chainPath_ CAIRN_GUARDED_BY(mu_);
};

}  // namespace cairn
