/*
 * Drives makeMissingDirectories over a real tree and checks which levels it makes, that it reports
 * a new directory once, and which operation, errno and part of the path a failure names. The
 * fixture opens a fresh directory, and both making and checking resolve paths from that
 * descriptor. Within a test, what one call leaves behind is the starting point of the next.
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

// "d/d/.../d", `levels` of them: 3,000 make a path 5,999 bytes long.
std::string chain(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i == 0 ? "d" : "/d";
  return s;
}

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string top = dir_.file("top");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    root_ = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  // Members are destroyed only after TearDown, so dir_ is still there while the tree inside it is
  // removed.
  void TearDown() override {
    ::close(root_);
    removeTree(dir_.file("top"));
  }

  // Makes `path` and what it lacks; returns the failure and, in *made, the
  // inodes made.
  MakeDirsFailure make(const std::string& path, std::set<ino_t>* made) {
    return makeMissingDirectories(root_, path, 0755, true, [made](const struct stat& st) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(made->insert(st.st_ino).second) << "reported twice";
    });
  }

  bool isDirectory(const std::string& path) {
    int fd = openBeneath(root_, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  TempDir dir_;
  int root_ = -1;
};

TEST_F(MakeDirsTest, MakesEachMissingLevelBelowTheDeepestThere) {
  std::set<ino_t> made;
  MakeDirsFailure f = make(chain(100), &made);
  EXPECT_TRUE(f.op.empty()) << f.op << " " << f.err;
  EXPECT_EQ(made.size(), 100u);
  made.clear();
  // The first 100 levels exist by now, so 3000 - 100 = 2900 are left to make.
  f = make(chain(3000), &made);
  EXPECT_TRUE(f.op.empty()) << f.op << " " << f.err;
  EXPECT_EQ(made.size(), 2900u);
  EXPECT_TRUE(isDirectory(chain(3000)));
  // All there already: nothing is made, and that is no failure.
  made.clear();
  f = make(chain(3000), &made);
  EXPECT_TRUE(f.op.empty()) << f.op << " " << f.err;
  EXPECT_TRUE(made.empty());
}

TEST_F(MakeDirsTest, WhatStandsInTheWay) {
  std::set<ino_t> ignored;
  ASSERT_TRUE(make(chain(2500), &ignored).op.empty());
  ASSERT_EQ(::mkdirat(root_, "a", 0755), 0);
  // The path is 2 * 2500 - 1 = 4999 bytes, over Linux's PATH_MAX of 4096, so "g" is created from a
  // descriptor of its parent.
  int at = openBeneath(root_, chain(2500).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, true);
  ASSERT_GE(at, 0);
  for (int dir : {root_, at}) {
    int fd = ::openat(dir, dir == root_ ? "a/file" : "g", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ::close(at);
  // From a/, "../.." leads above root_, hence EXDEV. "." leads back to a/, so a/in/b/c makes a/b
  // and a/b/c. The dangling link has no target but occupies its name, hence EEXIST.
  ASSERT_EQ(::symlinkat("../..", root_, "a/out"), 0);
  ASSERT_EQ(::symlinkat(".", root_, "a/in"), 0);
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
      {chain(2500) + "/g/x/y", "mkdir", ENOTDIR, chain(2500) + "/g", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::set<ino_t> made;
    MakeDirsFailure f = make(c.path, &made);
    EXPECT_EQ(std::string(f.op), c.op);
    EXPECT_EQ(f.err, c.err);
    // f.at is a length in bytes: 6 cuts "a/file" out of "a/file/b/c", and success leaves it 0.
    EXPECT_EQ(c.path.substr(0, f.at), c.at);
    EXPECT_EQ(made.size(), c.made);
  }
  EXPECT_TRUE(isDirectory("a/b/c"));
}

}  // namespace
}  // namespace cairn
