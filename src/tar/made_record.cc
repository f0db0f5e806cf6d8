#include "tar/made_record.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

namespace cairn {

KeySet::Block KeySet::takeBlock() {
  if (spare_.empty()) return std::make_unique_for_overwrite<uint64_t[]>(kBlockKeys);
  Block b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void KeySet::giveBlock(Block b) {
  // A merge needs at most two blocks beyond those it has read; more would
  // only be held.
  if (spare_.size() < 2) spare_.push_back(std::move(b));
}

KeySet::Run KeySet::merge(Run& older, Run& newer) {
  Run out;
  out.size = older.size + newer.size;
  size_t i = 0;
  size_t j = 0;
  for (size_t k = 0; k < out.size; ++k) {
    if (k % kBlockKeys == 0) out.blocks.push_back(takeBlock());
    uint64_t a = i < older.size ? older.blocks[i / kBlockKeys][i % kBlockKeys] : 0;
    uint64_t b = j < newer.size ? newer.blocks[j / kBlockKeys][j % kBlockKeys] : 0;
    bool fromOlder = j == newer.size || (i < older.size && a <= b);
    Run& from = fromOlder ? older : newer;
    size_t& at = fromOlder ? i : j;
    uint64_t key = fromOlder ? a : b;
    out.blocks.back()[k % kBlockKeys] = key;
    if (k % kBlockKeys == 0) out.firsts.push_back(key);
    // A block read to its end goes back at once, for the blocks written.
    if (++at % kBlockKeys == 0 || at == from.size) {
      giveBlock(std::move(from.blocks[(at - 1) / kBlockKeys]));
    }
  }
  older = Run();
  newer = Run();
  return out;
}

void KeySet::add(uint64_t key) {
  tail_.push_back(key);
  if (tail_.size() < kTailKeys) return;
  std::sort(tail_.begin(), tail_.end());
  Run run;
  run.blocks.push_back(takeBlock());
  std::copy(tail_.begin(), tail_.end(), run.blocks.back().get());
  run.firsts.push_back(tail_.front());
  run.size = tail_.size();
  runs_.push_back(std::move(run));
  tail_.clear();
  // Merging the last two runs while the newer is at least half the older
  // keeps the runs few (about log2 of the keys) and the work a log factor.
  while (runs_.size() >= 2 && 2 * runs_.back().size >= runs_[runs_.size() - 2].size) {
    Run newer = std::move(runs_.back());
    runs_.pop_back();
    runs_.back() = merge(runs_.back(), newer);
  }
}

bool KeySet::runContains(const Run& run, uint64_t key) {
  // The last block whose first key is not above `key`, then within it.
  auto first = std::upper_bound(run.firsts.begin(), run.firsts.end(), key);
  if (first == run.firsts.begin()) return false;
  size_t block = static_cast<size_t>(first - run.firsts.begin()) - 1;
  const uint64_t* begin = run.blocks[block].get();
  size_t n = block + 1 == run.blocks.size() ? run.size - block * kBlockKeys : kBlockKeys;
  return std::binary_search(begin, begin + n, key);
}

bool KeySet::contains(uint64_t key) const {
  if (std::find(tail_.begin(), tail_.end(), key) != tail_.end()) return true;
  for (const Run& run : runs_) {
    if (runContains(run, key)) return true;
  }
  return false;
}

namespace {

// One step of the keyed hash: murmur3's finalizer, a bijection that mixes
// every bit into every other.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t mixIn(uint64_t h, uint64_t word) { return mix(h ^ word); }

uint64_t identityKey(uint64_t h, const struct stat& st) {
  h = mixIn(h, static_cast<uint64_t>(st.st_dev));
  h = mixIn(h, static_cast<uint64_t>(st.st_ino));
  return mixIn(h, static_cast<uint64_t>(st.st_uid));
}

// Tells a file's key from a directory's with the same identity.
constexpr uint64_t kFileTag = 1;
constexpr uint64_t kDirectoryTag = 2;

}  // namespace

MadeEntries::MadeEntries() {
  // Keyed by a secret of this run's, so that no archive can be made to
  // give another entry a key the run made.
  if (::getrandom(&seed_, sizeof seed_, GRND_NONBLOCK) != sizeof seed_) {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    seed_ = mix(static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 30) ^
                (static_cast<uint64_t>(::getpid()) << 48) ^ reinterpret_cast<uintptr_t>(this));
  }
}

uint64_t MadeEntries::fileKey(std::string_view path, const struct stat& st) const {
  uint64_t h = mixIn(seed_, kFileTag);
  size_t at = 0;
  for (; at + 8 <= path.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, path.data() + at, 8);
    h = mixIn(h, word);
  }
  uint64_t last = 0;
  std::memcpy(&last, path.data() + at, path.size() - at);
  h = mixIn(h, last);
  h = mixIn(h, path.size());
  return identityKey(h, st);
}

void MadeEntries::addFile(uint64_t key) {
  MutexLock lock(mu_);
  made_.add(key);
}

bool MadeEntries::madeFile(uint64_t key) {
  MutexLock lock(mu_);
  return made_.contains(key);
}

void MadeEntries::addDirectory(const struct stat& st) {
  uint64_t key = identityKey(mixIn(seed_, kDirectoryTag), st);
  MutexLock lock(mu_);
  made_.add(key);
}

bool MadeEntries::madeDirectory(const struct stat& st) {
  uint64_t key = identityKey(mixIn(seed_, kDirectoryTag), st);
  MutexLock lock(mu_);
  return made_.contains(key);
}

void MadeEntries::setLater(Id id, std::string path, uint32_t perm) {
  MutexLock lock(mu_);
  if (auto it = laterIndex_.find(id); it != laterIndex_.end()) laters_[it->second].live = false;
  while (!chain_.empty()) {
    size_t len = laters_[chain_.back()].length;
    if (path.size() > len && path[len] == '/' && path.compare(0, len, chainPath_, 0, len) == 0) {
      break;
    }
    chain_.pop_back();
    if (!chain_.empty()) chainPath_.resize(laters_[chain_.back()].length);
  }
  LaterEntry e{id, perm, true, SIZE_MAX, path.size(), std::string()};
  if (chain_.empty()) {
    e.tail = path;
  } else {
    e.parent = chain_.back();
    e.tail = path.substr(laters_[e.parent].length + 1);
  }
  laterIndex_[id] = laters_.size();
  chain_.push_back(laters_.size());
  laters_.push_back(std::move(e));
  chainPath_ = std::move(path);
}

void MadeEntries::clearLater(Id id) {
  MutexLock lock(mu_);
  if (auto it = laterIndex_.find(id); it != laterIndex_.end()) {
    laters_[it->second].live = false;
    laterIndex_.erase(it);
  }
}

std::string MadeEntries::pathOf(size_t index) const {
  std::string path(laters_[index].length, '\0');
  for (size_t i = index; i != SIZE_MAX; i = laters_[i].parent) {
    const LaterEntry& e = laters_[i];
    size_t at = e.length - e.tail.size();
    path.replace(at, e.tail.size(), e.tail);
    if (e.parent != SIZE_MAX) path[at - 1] = '/';
  }
  return path;
}

Error MadeEntries::applyLater(const std::function<Error(const Later&)>& apply) {
  MutexLock lock(mu_);
  // Deepest first: each is still reachable when its turn comes. Among
  // equals, in the order of their ids.
  std::vector<size_t> depth(laters_.size());
  // (depth, id, index), sorted: deepest first, then by id.
  std::vector<std::tuple<size_t, Id, size_t>> order;
  for (size_t i = 0; i < laters_.size(); ++i) {
    const LaterEntry& e = laters_[i];
    size_t slashes = static_cast<size_t>(std::count(e.tail.begin(), e.tail.end(), '/'));
    depth[i] = e.parent == SIZE_MAX ? slashes : depth[e.parent] + 1 + slashes;
    if (e.live) order.emplace_back(depth[i], e.id, i);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  Error result;
  for (const auto& [d, id, i] : order) {
    result = apply(Later{laters_[i].id, pathOf(i), laters_[i].perm});
    if (result.failed()) break;
  }
  laters_.clear();
  laterIndex_.clear();
  chain_.clear();
  chainPath_.clear();
  return result;
}

}  // namespace cairn
