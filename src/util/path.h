// Lexical path cleaning and joining. No file-system access, no link
// resolution: the result depends on the text alone.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace cairn {

// Collapses runs of '/', drops "." elements, lets ".." remove the element
// before it (dropped at the root, kept at the front of a relative path) and
// removes any trailing '/' but the root's. An empty result is ".".
std::string cleanPath(std::string_view path);

// Joins the elements from the first non-empty one on with '/' and cleans the
// result. Empty when every element is empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// `path` cut at its last '/': the text before it and the name after it.
// Without a '/', `dir` is empty, `base` is all of `path` and `hasDir` is
// false; "/x" gives an empty `dir` with `hasDir` true.
struct DirAndBase {
  std::string_view dir;
  std::string_view base;
  bool hasDir = false;
};
DirAndBase splitDirBase(std::string_view path);

// The directory `path` lies in, as a path: "." without a '/', "/" for a
// name in the root.
std::string directoryOf(std::string_view path);

}  // namespace cairn
