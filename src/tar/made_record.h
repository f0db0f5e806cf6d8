// The record of the entries one extraction made: its directories and files
// by identity, a file by its path too, and the recorded bits waiting for
// the last member. Any thread may use it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"

namespace cairn {

// A set of 64-bit keys in sorted runs whose sizes halve from the first to
// the last, the newest keys in a short unsorted tail: a lookup is a binary
// search a run, however many are added. Runs are held in blocks of one size,
// and a merge gives back each block of the runs it reads once it has read
// it, for the merged run to reuse: the set holds its keys' 8 bytes each and
// a few blocks more, merging or not, where merging into a copy of both runs
// doubled it.
class KeySet {
 public:
  void add(uint64_t key);
  bool contains(uint64_t key) const;

 private:
  static constexpr size_t kBlockKeys = 2048;  // 16 KiB
  static constexpr size_t kTailKeys = 64;
  using Block = std::unique_ptr<uint64_t[]>;
  struct Run {
    std::vector<Block> blocks;
    std::vector<uint64_t> firsts;  // each block's first key
    size_t size = 0;
  };
  Block takeBlock();
  void giveBlock(Block b);
  // `older` and `newer` merged; both are left empty, their blocks given back
  // as they are read.
  Run merge(Run& older, Run& newer);
  static bool runContains(const Run& run, uint64_t key);

  std::vector<Run> runs_;
  std::vector<uint64_t> tail_;
  std::vector<Block> spare_;
};

// The directories and files this run made, so that only those directories
// take the bits a later member records for them and only those files are
// the sources of real hard links or are replaced without a temporary; and
// the recorded bits that must wait for the last member. Any thread may call
// it.
class MadeEntries {
 public:
  using Id = std::pair<dev_t, ino_t>;

  MadeEntries();

  // Each entry is known by a 64-bit hash, keyed for this run alone, of its
  // identity as its status gives it (device, inode, owner) and, for a file,
  // of the path it was made at, relative to the root (a member's openPath):
  // 8 bytes an entry. The owner tells a file the run made from one another
  // user made at its name and inode once the run's was gone; the path, from
  // one the run made elsewhere and that was moved there.
  uint64_t fileKey(std::string_view path, const struct stat& st) const;
  void addFile(uint64_t key) CAIRN_EXCLUDES(mu_);
  bool madeFile(uint64_t key) CAIRN_EXCLUDES(mu_);
  void addDirectory(const struct stat& st) CAIRN_EXCLUDES(mu_);
  bool madeDirectory(const struct stat& st) CAIRN_EXCLUDES(mu_);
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
  uint64_t seed_;  // set once
  Mutex mu_;
  KeySet made_ CAIRN_GUARDED_BY(mu_);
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
