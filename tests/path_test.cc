#include "util/path.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

namespace cairn {
namespace {

TEST(CleanPath, Samples) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      // Empty and trivial.
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"a", "a"},
      // Runs of '/'.
      {"//", "/"},
      {"///", "/"},
      {"a//b", "a/b"},
      {"///a///b", "/a/b"},
      // Trailing '/'.
      {"a/", "a"},
      {"a/b///", "a/b"},
      {"/a/", "/a"},
      // '.' elements.
      {"./a/./b/.", "a/b"},
      {"/./a", "/a"},
      {"a/./", "a"},
      // '..' removes the element before it.
      {"a/..", "."},
      {"a/../", "."},
      {"a/b/..", "a"},
      {"a/b/../c", "a/c"},
      {"a/b/c/../../d", "a/d"},
      {"/a/b/../../c", "/c"},
      {"/a/..", "/"},
      // '..' at the root is dropped.
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      // Leading '..' of a relative path stays.
      {"..", ".."},
      {"../", ".."},
      {"../..", "../.."},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"../a/../..", "../.."},
      {"./../a", "../a"},
      // Names that merely contain dots are ordinary elements.
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {".a/.b/..", ".a"},
      {"a/.../..", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << "cleanPath(\"" << c.in << "\")";
  }
}

TEST(JoinPath, Samples) {
  struct Case {
    std::initializer_list<std::string_view> elements;
    std::string_view want;
  };
  const Case cases[] = {
      {{"a", "b"}, "a/b"},
      {{"/srv/data", "sub"}, "/srv/data/sub"},
      {{"/srv/data/", "sub"}, "/srv/data/sub"},
      {{"/", "x"}, "/x"},
      {{"a", "/b"}, "a/b"},
      {{".", "x"}, "x"},
      {{"a", "..", "..", "b"}, "../b"},
      {{"/tmp/x", "../y"}, "/tmp/y"},
      // Joining starts at the first non-empty element: an empty first
      // element does not make the result absolute.
      {{"", "a"}, "a"},
      {{"", "", "/a"}, "/a"},
      {{"", "a", "b"}, "a/b"},
      // Later empty elements only add a '/', which cleaning removes.
      {{"a", "", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"/", ""}, "/"},
      // Nothing to join.
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (std::string_view e : c.elements) shown += "\"" + std::string(e) + "\" ";
    EXPECT_EQ(joinPath(c.elements), c.want) << "joinPath({ " << shown << "})";
  }
}

TEST(SplitDirBase, Samples) {
  struct Case {
    std::string_view path, dir, base;
    bool hasDir;
    std::string_view directory;
  };
  const Case cases[] = {
      {"name", "", "name", false, "."},
      {"a/b", "a", "b", true, "a"},
      {"a/b/c", "a/b", "c", true, "a/b"},
      {"/x", "", "x", true, "/"},
      {"/srv/data", "/srv", "data", true, "/srv"},
      {"dir/", "dir", "", true, "dir"},
      {"", "", "", false, "."},
  };
  for (const Case& c : cases) {
    DirAndBase got = splitDirBase(c.path);
    EXPECT_EQ(got.dir, c.dir) << c.path;
    EXPECT_EQ(got.base, c.base) << c.path;
    EXPECT_EQ(got.hasDir, c.hasDir) << c.path;
    EXPECT_EQ(directoryOf(c.path), c.directory) << c.path;
  }
}

}  // namespace
}  // namespace cairn
