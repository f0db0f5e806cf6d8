#include "tar/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testutil.h"

namespace cairn {
namespace {

// A tree with links that stay inside it, links that leave it, and broken
// ones; each path is opened both ways and must reach the same place or
// fail the same way.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string top = dir_.file("top");
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    root_ = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
    ASSERT_EQ(::mkdirat(root_, "d", 0755), 0);
    makeFile("f");
    makeFile("d/f");
    struct {
      const char* target;
      const char* name;
    } links[] = {
        {"d", "in"},          {"../..", "up"},       {"/tmp", "abs"},  {"d/..", "dotdot"},
        {"../f", "d/back"},   {"../../x", "d/out"},  {"loop", "loop"}, {"missing", "dangling"},
        {"in/back", "chain"}, {"../top/f", "round"}, {"in/", "slash"},
    };
    for (const auto& l : links) ASSERT_EQ(::symlinkat(l.target, root_, l.name), 0) << l.name;
  }
  void TearDown() override { ::close(root_); }

  void makeFile(const char* name) {
    int fd = ::openat(root_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }

  // "ok DEV:INO", or the error's number.
  std::string outcome(int fd) {
    if (fd < 0) return "errno " + std::to_string(-fd);
    struct stat st;
    EXPECT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    return "ok " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  // The outcome of opening `path`, a plain path to the expected object.
  std::string expected(const char* path, bool link) {
    struct stat st;
    EXPECT_EQ(::fstatat(root_, path, &st, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
    return "ok " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  TempDir dir_;
  int root_ = -1;
};

TEST_F(BeneathTest, WalkMatchesTheKernel) {
  constexpr int kPath = O_PATH | O_CLOEXEC;
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  constexpr int kRead = O_RDONLY | O_CLOEXEC;
  struct Case {
    const char* path;
    int flags;
    const char* reaches;  // a plain path to what is opened, or null
    int err;              // else the error
    bool link = false;    // `reaches` is a link, opened itself
  } cases[] = {
      {"d/f", kRead, "d/f", 0},
      {"in/f", kRead, "d/f", 0},
      {"in", kDir, "d", 0},
      {"dotdot/f", kRead, "f", 0},
      {"in/../f", kRead, "f", 0},
      {"d/back", kRead, "f", 0},
      {"chain", kRead, "f", 0},
      {"slash/f", kRead, "d/f", 0},
      {".", kDir, ".", 0},
      {"d/back", kPath | O_NOFOLLOW, "d/back", 0, true},
      {"d/out", kPath | O_NOFOLLOW, "d/out", 0, true},
      {"up", kDir, nullptr, EXDEV},
      {"up/x", kRead, nullptr, EXDEV},
      {"abs", kDir, nullptr, EXDEV},
      {"d/out", kRead, nullptr, EXDEV},
      {"round", kRead, nullptr, EXDEV},  // leaves, though it comes back
      {"../top/f", kRead, nullptr, EXDEV},
      {"/tmp", kDir, nullptr, EXDEV},
      {"loop/x", kRead, nullptr, ELOOP},
      {"loop", kRead, nullptr, ELOOP},
      {"dangling", kRead, nullptr, ENOENT},
      {"missing/x", kRead, nullptr, ENOENT},
      {"f/x", kRead, nullptr, ENOTDIR},
      {"in", kRead | O_NOFOLLOW, nullptr, ELOOP},
      {"dangling", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, nullptr, EEXIST},
      {"in/f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, nullptr, EEXIST},
      {".", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, nullptr, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string want = c.reaches ? expected(c.reaches, c.link) : "errno " + std::to_string(c.err);
    EXPECT_EQ(outcome(openBeneathByWalk(root_, c.path, c.flags, 0644)), want) << "walk";
    EXPECT_EQ(outcome(openBeneath(root_, c.path, c.flags, 0644, true)), want) << "openat2";
  }
}

TEST_F(BeneathTest, WalkCreatesThroughAnInsideLink) {
  int fd = openBeneathByWalk(root_, "in/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::fstatat(root_, "d/new", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Nothing is made where a link leads out.
  EXPECT_EQ(openBeneathByWalk(root_, "up/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600),
            -EXDEV);
}

TEST_F(BeneathTest, WithoutBeneathLinksAreFollowedAsTheyLead) {
  int fd = openBeneath(root_, "round", O_RDONLY | O_CLOEXEC, 0, false);
  EXPECT_EQ(outcome(fd), expected("f", false));
}

}  // namespace
}  // namespace cairn
