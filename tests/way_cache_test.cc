#include "tar/way_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tar/openat2.h"
#include "testutil.h"

namespace cairn {
namespace {

// Descriptors the process has open.
size_t openDescriptors() { return directoryNames("/proc/self/fd").size(); }

// 3,000 levels "d" below the root, a path of them two calls long, with the
// inode of each (0: the root), and a link "l" beside the first level, to
// it.
class WayCacheTest : public RootDirTest {
 protected:
  static constexpr int kDepth = 3000;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RootDirTest::SetUp());
    UniqueFd at(::dup(root_));
    for (int level = 0;; ++level) {
      struct stat st;
      ASSERT_EQ(::fstat(at.get(), &st), 0);
      inodes_.push_back(st.st_ino);
      if (level == kDepth) break;
      ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
      at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_EQ(::symlinkat("d", root_, "l"), 0);
  }

  // The inode `path` names, through the cache, or nullopt when the cache
  // leaves it to the caller.
  static std::optional<ino_t> inodeThrough(WayCache& cache, int root, const std::string& path) {
    Result<UniqueFd> fd = cache.open(root, path, false, [](int at, const char* name) {
      return openOnce(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0, nullptr);
    });
    EXPECT_TRUE(fd.has_value()) << fd.error().text();
    struct stat st;
    if (!fd || !fd->valid() || ::fstat(fd->get(), &st) != 0) return std::nullopt;
    return st.st_ino;
  }

  std::vector<ino_t> inodes_;
};

TEST_F(WayCacheTest, CountsTheDescriptorsItHolds) {
  const size_t before = openDescriptors();
  {
    WayCache cache;
    EXPECT_EQ(cache.descriptors(), 0u);
    // Down, up and across: each reaches its level, and what the cache says
    // it holds is what the process holds beyond what it held before.
    for (int n : {2500, 2501, 3000, 2990, 2100, 2999}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(inodeThrough(cache, root_, dirChain(n)), inodes_[static_cast<size_t>(n)]);
      EXPECT_GT(cache.descriptors(), 1u);
      EXPECT_LE(cache.descriptors(), 65u);
      EXPECT_EQ(openDescriptors() - before, cache.descriptors());
    }
    // A link on the way is the caller's to resolve; what was kept stays
    // counted.
    EXPECT_EQ(inodeThrough(cache, root_, "l/" + dirChain(kDepth - 1)), std::nullopt);
    EXPECT_EQ(openDescriptors() - before, cache.descriptors());
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace cairn
