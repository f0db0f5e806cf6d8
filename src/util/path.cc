/*
 * Cuts and rebuilds path text. joinPath only glues its elements with '/' and leaves doubled
 * slashes and dots to cleanPath; directoryOf relies on splitDirBase's hasDir to tell "x" from
 * "/x", whose dir is empty too.
 */
#include "util/path.h"

namespace cairn {

DirAndBase splitDirBase(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return DirAndBase{std::string_view(), path, false};
  return DirAndBase{path.substr(0, slash), path.substr(slash + 1), true};
}

std::string directoryOf(std::string_view path) {
  DirAndBase s = splitDirBase(path);
  if (!s.hasDir) return ".";
  return s.dir.empty() ? "/" : std::string(s.dir);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of the leading run of ".." elements that cannot be removed.
  size_t floor = out.size();

  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end;

    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Remove the last element and the '/' before it.
        size_t cut = out.rfind('/');
        // "a/b/.." cuts at the '/' to leave "a". In "/a/.." the '/' found is the root's, at 0,
        // below floor 1, so the cut stops at 1 and the root stays.
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raised past the kept "..", so that in "../.." the second is added rather than removing
        // the first.
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elements) {
    // A leading empty element would otherwise put a '/' first and turn "a" into "/a".
    if (!started && e.empty()) continue;
    if (started) joined.push_back('/');
    joined.append(e);
    started = true;
  }
  if (!started) return "";
  return cleanPath(joined);
}

}  // namespace cairn
