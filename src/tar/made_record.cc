#include "tar/made_record.h"

#include <algorithm>
#include <tuple>

namespace cairn {

void MadeEntries::addDirectory(Id id) {
  MutexLock lock(mu_);
  directories_.add(id);
}

bool MadeEntries::madeDirectory(Id id) {
  MutexLock lock(mu_);
  return directories_.contains(id);
}

void MadeEntries::addFile(std::string_view path) {
  uint64_t h = std::hash<std::string_view>()(path);
  MutexLock lock(mu_);
  files_.add(h);
}

bool MadeEntries::madeFile(std::string_view path) {
  uint64_t h = std::hash<std::string_view>()(path);
  MutexLock lock(mu_);
  return files_.contains(h);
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
