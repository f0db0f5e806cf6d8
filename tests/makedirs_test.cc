/*
 * Runs makeMissingDirectories against a scratch root and checks which directories it creates and,
 * on failure, which part of the path it blames. The fixture's helper turns the callback's reports
 * into a set of inodes and the failure offset into a path prefix, so the tests compare plain
 * values. One test covers long chains and repeated calls, the other files and symlinks met along
 * the way.
 */
#include "tar/makedirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "tar/beneath.h"
#include "testutil.h"

namespace cairn {
namespace {

class MakeDirsTest : public RootDirTest {
 protected:
  // Makes `path` and what it lacks; returns the failure, with in *at the
  // part of `path` it concerns, and in *made the inodes made. Messages name
  // a directory by its path beneath the root.
  Error make(const std::string& path, std::set<ino_t>* made, std::string* at = nullptr) {
    size_t failedAt = 0;
    Error e = makeMissingDirectories(
        root_, path, 0755, true,
        [made](const struct stat& st) {
          EXPECT_TRUE(S_ISDIR(st.st_mode));
          EXPECT_TRUE(made->insert(st.st_ino).second) << "reported twice";
        },
        [](std::string_view dir) { return std::string(dir); }, &failedAt);
    // The offset is a length into `path`: 6 for "a/file/b/c" gives "a/file". After success the
    // offset is ignored and *at is emptied.
    if (at != nullptr) *at = e.failed() ? path.substr(0, failedAt) : "";
    return e;
  }

  bool isDirectory(const std::string& path) {
    return openBeneath(root_, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, true).has_value();
  }
};

TEST_F(MakeDirsTest, MakesEachMissingLevelBelowTheDeepestThere) {
  std::set<ino_t> made;
  Error e = make(dirChain(100), &made);
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(made.size(), 100u);
  made.clear();
  e = make(dirChain(3000), &made);
  EXPECT_TRUE(e.ok()) << e.text();
  // The first 100 levels remain from the call above, so only 3000 - 100 are new.
  EXPECT_EQ(made.size(), 2900u);
  EXPECT_TRUE(isDirectory(dirChain(3000)));
  // All there already: nothing is made, and that is no failure.
  made.clear();
  e = make(dirChain(3000), &made);
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_TRUE(made.empty());
}

TEST_F(MakeDirsTest, WhatStandsInTheWay) {
  std::set<ino_t> ignored;
  ASSERT_TRUE(make(dirChain(2500), &ignored).ok());
  ASSERT_EQ(::mkdirat(root_, "a", 0755), 0);
  Result<UniqueFd> at =
      openBeneath(root_, dirChain(2500).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, true);
  ASSERT_TRUE(at.has_value());
  // One file sits near the root, the other at the bottom of the 2500-level chain, created through
  // the descriptor opened there.
  for (int dir : {root_, at->get()}) {
    int fd = ::openat(dir, dir == root_ ? "a/file" : "g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  at->reset();
  // From "a", the first ".." reaches the root and the second leaves it, hence EXDEV below.
  ASSERT_EQ(::symlinkat("../..", root_, "a/out"), 0);
  ASSERT_EQ(::symlinkat(".", root_, "a/in"), 0);
  // The link's name is taken though its target is absent, so mkdir there gives EEXIST.
  ASSERT_EQ(::symlinkat("missing", root_, "a/dangling"), 0);
  struct Case {
    std::string path;
    std::string op;  // empty: made
    int err;
    std::string at;  // the part of `path` the failure concerns
    size_t made;
  } cases[] = {
      {"a/in/b/c", "", 0, "", 2},
      {"a/file/b/c", "mkdir", ENOTDIR, "a/file", 0},
      {"a/out/b", "mkdir", EXDEV, "a/out", 0},
      {"a/dangling/b", "mkdir", EEXIST, "a/dangling", 0},
      {dirChain(2500) + "/g/x/y", "mkdir", ENOTDIR, dirChain(2500) + "/g", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::set<ino_t> made;
    std::string failedAt;
    Error e = make(c.path, &made, &failedAt);
    EXPECT_EQ(e.text(), c.op.empty() ? "" : sysError(c.op, c.at, c.err).text());
    EXPECT_EQ(e.errnum(), c.err);
    EXPECT_EQ(failedAt, c.at);
    EXPECT_EQ(made.size(), c.made);
  }
  // "a/in" points to "a" itself, so the first case's two directories landed here.
  EXPECT_TRUE(isDirectory("a/b/c"));
}

}  // namespace
}  // namespace cairn
