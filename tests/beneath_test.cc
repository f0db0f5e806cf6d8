#include "tar/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace cairn {
namespace {

// "ok DEV:INO" for what was opened, or the error's number.
std::string outcomeOf(const Result<UniqueFd>& fd) {
  if (!fd) return "errno " + std::to_string(fd.error().errnum());
  struct stat st;
  EXPECT_EQ(::fstat(fd->get(), &st), 0);
  return "ok " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A tree with links that stay inside it, links that leave it, and broken
// ones; each path is opened both ways and must reach the same place or
// fail the same way.
class BeneathTest : public RootDirTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RootDirTest::SetUp());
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

  void makeFile(const char* name) {
    int fd = ::openat(root_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }

  // The outcome of opening `path`, a plain path to the expected object.
  std::string expected(const char* path, bool link) {
    struct stat st;
    EXPECT_EQ(::fstatat(root_, path, &st, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
    return "ok " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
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
    EXPECT_EQ(outcomeOf(openBeneathByWalk(root_, c.path, c.flags, 0644)), want) << "walk";
    EXPECT_EQ(outcomeOf(openBeneath(root_, c.path, c.flags, 0644, true)), want) << "openat2";
  }
}

TEST_F(BeneathTest, WalkCreatesThroughAnInsideLink) {
  ASSERT_TRUE(openBeneathByWalk(root_, "in/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                  .has_value());
  struct stat st;
  ASSERT_EQ(::fstatat(root_, "d/new", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Nothing is made where a link leads out.
  EXPECT_EQ(
      errnoOf(openBeneathByWalk(root_, "up/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)),
      EXDEV);
}

TEST_F(BeneathTest, WithoutBeneathLinksAreFollowedAsTheyLead) {
  EXPECT_EQ(outcomeOf(openBeneath(root_, "round", O_RDONLY | O_CLOEXEC, 0, false)),
            expected("f", false));
}

// The directory `path` names beneath `root`, opened a name at a time
// through no link (the test's own plain reference), or -1.
int openPlainly(int root, const std::string& path) {
  int at = ::dup(root);
  for (size_t start = 0; at >= 0 && start < path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    int next = ::openat(at, path.substr(start, slash - start).c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    start = slash + 1;
  }
  return at;
}

std::string identity(const struct stat& st) {
  return "ok " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Names of 255 bytes, the most a name may have: sixteen of them with their
// slashes fill the 4095 bytes of one call exactly, so the pieces of a long
// path of them start at levels 17, 33 and 49. `kind` tells the directories
// ('d') from the links beside them.
std::string longName(char kind, int level) {
  std::string s = std::string(1, kind) + std::to_string(level) + "-";
  s.resize(255, kind);
  return s;
}

// A chain of 50 directories of such names, a file at the bottom, and at
// levels 16, 17 and 33 (the last of a piece, the first of the next, and
// the first of the third) links beside the directory of that level: one
// down to it, one that climbs a level to come back to it, one to the top,
// one that leaves the top by a level and one absolute.
class LongPathTest : public RootDirTest {
 protected:
  static constexpr int kDepth = 50;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RootDirTest::SetUp());
    struct stat st;
    ASSERT_EQ(::fstat(root_, &st), 0);
    level_[0] = identity(st);
    int at = ::dup(root_);
    for (int level = 1; level <= kDepth; ++level) {
      std::string name = longName('d', level);
      ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
      if (level == 16 || level == 17 || level == 33) {
        std::string climb;
        for (int i = 1; i < level; ++i) climb += "../";
        std::pair<char, std::string> links[] = {
            {'i', name},
            {'u', "../" + longName('d', level - 1) + "/" + name},
            {'r', climb.empty() ? "." : climb},
            {'o', climb + ".."},
            {'a', dir_.path()},
        };
        for (const auto& [kind, target] : links) {
          ASSERT_EQ(::symlinkat(target.c_str(), at, longName(kind, level).c_str()), 0);
        }
      }
      int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      ASSERT_GE(next, 0);
      at = next;
      ASSERT_EQ(::fstat(at, &st), 0);
      level_[level] = identity(st);
    }
    int fd = ::openat(at, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    file_ = identity(st);
    ::close(fd);
    ::close(at);
  }

  // The levels [from, to] of the chain, "/" between them.
  static std::string levels(int from, int to) {
    std::string s;
    for (int level = from; level <= to; ++level) {
      if (!s.empty()) s += '/';
      s += longName('d', level);
    }
    return s;
  }
  // The chain down to `level`, where the link of `kind` stands for its
  // directory, then `rest`.
  static std::string via(char kind, int level, const std::string& rest) {
    std::string s = levels(1, level - 1);
    return s + (s.empty() ? "" : "/") + longName(kind, level) + "/" + rest;
  }
  static std::string below(int level) { return levels(level + 1, kDepth) + "/f"; }

  std::string file_;
  std::string level_[kDepth + 1];  // the identity of each level
};

TEST_F(LongPathTest, LongPathsResolveAsOneCallWould) {
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  constexpr int kRead = O_RDONLY | O_CLOEXEC;
  const std::string all = levels(1, kDepth) + "/f";
  const std::string fromTop = "top/" + all;
  ASSERT_GT(all.size(), 3u * PATH_MAX);
  struct Case {
    std::string path;
    int flags;
    std::string want;  // an identity or "errno N"
  } cases[] = {
      {all, kRead, file_},
      {levels(1, kDepth), kDir, level_[kDepth]},
      {levels(1, kDepth) + "/", kDir, level_[kDepth]},
      {levels(1, 16) + "//" + below(16), kRead, file_},
      {levels(1, kDepth) + "/..", kDir, level_[kDepth - 1]},
      // The last name a link: it climbs above the directory it is in.
      {levels(1, 32) + "/" + longName('u', 33), kDir, level_[33]},
      {levels(1, 32) + "/" + longName('r', 33), kDir, level_[0]},
      {levels(1, 32) + "/" + longName('o', 33), kDir, "errno " + std::to_string(EXDEV)},
      // ".." first in the second piece climbs above where it starts.
      {levels(1, 16) + "/../" + levels(16, kDepth) + "/f", kRead, file_},
      {via('i', 16, below(16)), kRead, file_},
      {via('i', 17, below(17)), kRead, file_},
      {via('i', 33, below(33)), kRead, file_},
      {via('u', 16, below(16)), kRead, file_},
      // The link starts a piece and climbs above it, yet stays beneath.
      {via('u', 17, below(17)), kRead, file_},
      {via('u', 33, below(33)), kRead, file_},
      {via('r', 17, all), kRead, file_},
      {via('r', 33, all), kRead, file_},
      {via('o', 16, fromTop), kRead, "errno " + std::to_string(EXDEV)},
      {via('o', 17, fromTop), kRead, "errno " + std::to_string(EXDEV)},
      {via('o', 33, fromTop), kRead, "errno " + std::to_string(EXDEV)},
      {via('a', 17, fromTop), kRead, "errno " + std::to_string(EXDEV)},
      {via('a', 33, fromTop), kRead, "errno " + std::to_string(EXDEV)},
      {levels(1, 40) + "/missing/f", kRead, "errno " + std::to_string(ENOENT)},
      {all + "/x", kRead, "errno " + std::to_string(ENOTDIR)},
      {all, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, "errno " + std::to_string(EEXIST)},
      {levels(1, 3) + "/" + std::string(5000, 'x'), kRead, "errno " + std::to_string(ENAMETOOLONG)},
  };
  // Twice: the second time with the directories kept from the first.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << c.path.size()
                                      << " bytes: " << c.path.substr(c.path.size() - 40));
      EXPECT_EQ(outcomeOf(openBeneathByWalk(root_, c.path.c_str(), c.flags, 0644)), c.want)
          << "walk";
      EXPECT_EQ(outcomeOf(openBeneath(root_, c.path.c_str(), c.flags, 0644, true)), c.want)
          << "openat2";
    }
  }
}

TEST_F(LongPathTest, PiecesTakeAtMostOneCallsBytes) {
  // Names of 100 and 155 bytes after level 15 end a path's first 4096
  // bytes with a slash: the first piece must stop a name earlier.
  int at = openPlainly(root_, levels(1, 15));
  ASSERT_GE(at, 0);
  std::string branch = std::string(100, 'a') + "/" + std::string(155, 'b');
  ASSERT_EQ(::mkdirat(at, branch.substr(0, 100).c_str(), 0755), 0);
  ASSERT_EQ(::mkdirat(at, branch.c_str(), 0755), 0);
  int end = ::openat(at, branch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ::close(at);
  ASSERT_GE(end, 0);
  for (int level = 1; level <= 20; ++level) {
    ASSERT_EQ(::mkdirat(end, longName('c', level).c_str(), 0755), 0);
    int next = ::openat(end, longName('c', level).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(end);
    ASSERT_GE(next, 0);
    end = next;
  }
  std::string deepest = outcomeOf(UniqueFd(end));
  std::string plain = levels(1, 15) + "/" + branch;
  ASSERT_EQ(plain.size(), size_t{PATH_MAX});
  for (int level = 1; level <= 20; ++level) plain += "/" + longName('c', level);
  // The same with a slash more before level 16, not a plain path.
  std::string doubled = levels(1, 15) + "//" + levels(16, kDepth);
  ASSERT_EQ(doubled[PATH_MAX], '/');
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  EXPECT_EQ(outcomeOf(openBeneath(root_, plain.c_str(), kDir, 0, true)), deepest);
  EXPECT_EQ(outcomeOf(openBeneath(root_, doubled.c_str(), kDir, 0, true)), level_[kDepth]);
  EXPECT_EQ(outcomeOf(openBeneath(root_, doubled.c_str(), kDir, 0, false)), level_[kDepth]);
}

TEST_F(LongPathTest, LinksAtTheEndOfALongPathAreOpenedThemselves) {
  for (char kind : {'i', 'o', 'a'}) {
    std::string path = levels(1, 32) + "/" + longName(kind, 33);
    struct stat st;
    int at = openPlainly(root_, levels(1, 32));
    ASSERT_GE(at, 0);
    ASSERT_EQ(::fstatat(at, longName(kind, 33).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    ::close(at);
    SCOPED_TRACE(kind);
    EXPECT_EQ(outcomeOf(openBeneathByWalk(root_, path.c_str(), O_PATH | O_NOFOLLOW, 0)),
              identity(st));
    EXPECT_EQ(outcomeOf(openBeneath(root_, path.c_str(), O_PATH | O_NOFOLLOW, 0, true)),
              identity(st));
  }
}

TEST_F(LongPathTest, CreatesOnlyBeneath) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  std::string made = via('u', 17, levels(18, kDepth) + "/new");
  ASSERT_TRUE(openBeneath(root_, made.c_str(), kCreate, 0600, true).has_value());
  std::string plain = levels(1, kDepth) + "/new";
  EXPECT_EQ(outcomeOf(openBeneath(root_, plain.c_str(), O_RDONLY | O_CLOEXEC, 0, true)),
            outcomeOf(openBeneathByWalk(root_, made.c_str(), O_RDONLY | O_CLOEXEC, 0)));
  // Through a link that leads out, nothing is made, though the link comes
  // back to the same directory.
  std::string out = via('o', 33, "top/" + levels(1, kDepth) + "/other");
  EXPECT_EQ(errnoOf(openBeneath(root_, out.c_str(), kCreate, 0600, true)), EXDEV);
  std::string other = levels(1, kDepth) + "/other";
  EXPECT_EQ(errnoOf(openBeneath(root_, other.c_str(), O_RDONLY | O_CLOEXEC, 0, true)), ENOENT);
}

TEST_F(LongPathTest, WithoutBeneathLongPathsFollowLinksAsTheyLead) {
  const std::string fromTop = "top/" + levels(1, kDepth) + "/f";
  for (const std::string& path :
       {via('o', 17, fromTop), via('a', 33, fromTop), via('r', 33, levels(1, kDepth) + "/f")}) {
    EXPECT_EQ(outcomeOf(openBeneath(root_, path.c_str(), O_RDONLY | O_CLOEXEC, 0, false)), file_);
  }
  // The last name a link out of the top: followed too.
  struct stat st;
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  std::string out = levels(1, 32) + "/" + longName('o', 33);
  EXPECT_EQ(outcomeOf(openBeneath(root_, out.c_str(), O_PATH | O_DIRECTORY, 0, false)),
            identity(st));
}

TEST_F(LongPathTest, WithoutLinksALinkOnTheWayFails) {
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  const std::string bottom = levels(1, kDepth);
  EXPECT_EQ(outcomeOf(openWithoutLinks(root_, bottom.c_str(), kDir, true)), level_[kDepth]);
  EXPECT_EQ(outcomeOf(openWithoutLinks(root_, bottom.c_str(), kDir, false)), level_[kDepth]);
  // ".." first in a piece, beneath the start though above the piece; the
  // walk that decides it takes no link either.
  std::string back = levels(1, 16) + "/../" + levels(16, kDepth);
  EXPECT_EQ(outcomeOf(openWithoutLinks(root_, back.c_str(), kDir, true)), level_[kDepth]);
  std::string backThenLink =
      levels(1, 16) + "/../" + via('i', 33, levels(34, kDepth)).substr(levels(1, 15).size() + 1);
  EXPECT_EQ(errnoOf(openWithoutLinks(root_, backThenLink.c_str(), kDir, true)), ELOOP);
  for (char kind : {'i', 'u'}) {
    std::string path = via(kind, 33, levels(34, kDepth));
    EXPECT_EQ(errnoOf(openWithoutLinks(root_, path.c_str(), kDir, true)), ELOOP) << kind;
  }
}

TEST_F(LongPathTest, WithoutOpenat2TheWalkResolvesLongPaths) {
  constexpr int kRead = O_RDONLY | O_CLOEXEC;
  const std::string climbs = via('u', 17, below(17));
  const std::string out = via('o', 17, "top/" + levels(1, kDepth) + "/f");
  const std::string plain = levels(1, kDepth) + "/f";
  // A child whose kernel answers openat2 with ENOSYS, as one before 5.6.
  auto run = [&] {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(100);
    }
    // Without beneath first: it must not wait for a call beneath to learn.
    int wrong = 0;
    wrong |= (outcomeOf(openBeneath(root_, out.c_str(), kRead, 0, false)) != file_) << 0;
    wrong |= (outcomeOf(openBeneath(root_, plain.c_str(), kRead, 0, true)) != file_) << 1;
    wrong |= (outcomeOf(openBeneath(root_, climbs.c_str(), kRead, 0, true)) != file_) << 2;
    wrong |= (errnoOf(openBeneath(root_, out.c_str(), kRead, 0, true)) != EXDEV) << 3;
    wrong |= (errnoOf(openWithoutLinks(root_, plain.c_str(), kRead, true)) != ENOSYS) << 4;
    // Down, up and across, from the directories kept on the way.
    for (int level : {20, 21, 50, 49, 18, 40}) {
      std::string dir = levels(1, level);
      wrong |= (outcomeOf(openBeneath(root_, dir.c_str(), O_PATH | O_DIRECTORY, 0, true)) !=
                level_[level])
               << 5;
    }
    std::string last = levels(1, 32) + "/" + longName('u', 33);
    wrong |=
        (outcomeOf(openBeneath(root_, last.c_str(), O_PATH | O_DIRECTORY, 0, true)) != level_[33])
        << 6;
    ::_exit(wrong);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// 4,500 levels named "d", a path of them three pieces long, and a file "f"
// at the bottom; the inode of every level is kept to check what a path
// reaches. Beside level 2100 (in the second piece of a path, which starts
// at level 2049) a link "l" climbs 200 levels and comes back down to it.
class DeepChainTest : public RootDirTest {
 protected:
  static constexpr int kDepth = 4500;
  static constexpr int kLinkLevel = 2100;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RootDirTest::SetUp());
    ASSERT_TRUE(makeChain(root_, kDepth, &inodes_));
    std::string target;
    for (int i = 0; i < 200; ++i) target += "../";
    for (int i = 0; i <= 200; ++i) target += i == 0 ? "d" : "/d";
    int at = openPlainly(root_, dirChain(kLinkLevel - 1));
    ASSERT_GE(at, 0);
    ASSERT_EQ(::symlinkat(target.c_str(), at, "l"), 0);
    ::close(at);
  }
  void TearDown() override {
    RootDirTest::TearDown();
    removeTree(dir_.file("second"));
  }

  // d/d/... below `root`, made level by level, and a file "f" at the
  // bottom; the inode of each level (0: root) in *inodes.
  static bool makeChain(int root, int depth, std::vector<ino_t>* inodes) {
    UniqueFd at(::dup(root));
    for (int level = 0;; ++level) {
      struct stat st;
      if (::fstat(at.get(), &st) != 0) return false;
      inodes->push_back(st.st_ino);
      if (level == depth) break;
      if (::mkdirat(at.get(), "d", 0755) != 0) return false;
      at.reset(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    UniqueFd fd(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd.valid();
  }

  // The inode of what was opened, or the error's number.
  static std::string inodeOf(const Result<UniqueFd>& fd) {
    if (!fd) return "errno " + std::to_string(fd.error().errnum());
    struct stat st;
    EXPECT_EQ(::fstat(fd->get(), &st), 0);
    return std::to_string(st.st_ino);
  }
  std::string level(int n) const { return std::to_string(inodes_[static_cast<size_t>(n)]); }

  std::vector<ino_t> inodes_;
};

TEST_F(DeepChainTest, FewDescriptorsAtAnyDepth) {
  const std::string viaLink =
      dirChain(kLinkLevel - 1) + "/l/" + dirChain(kDepth - kLinkLevel) + "/f";
  struct stat st;
  int at = openPlainly(root_, dirChain(kDepth));
  ASSERT_GE(at, 0);
  ASSERT_EQ(::fstatat(at, "f", &st, 0), 0);
  ::close(at);
  const std::string file = std::to_string(st.st_ino);
  // A descriptor per level would need 4,500; the walk and the pieces fit in
  // 200 over those open now, however many paths go deeper a level at a
  // time.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(probe) + 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string all = dirChain(kDepth) + "/f";
  std::string walked = inodeOf(openBeneathByWalk(root_, all.c_str(), O_RDONLY | O_CLOEXEC, 0));
  std::string linked = inodeOf(openBeneathByWalk(root_, viaLink.c_str(), O_RDONLY | O_CLOEXEC, 0));
  std::string opened = inodeOf(openBeneath(root_, viaLink.c_str(), O_RDONLY | O_CLOEXEC, 0, true));
  int wrong = 0;
  for (int n = 2049; n <= kDepth; ++n) {
    wrong += inodeOf(openBeneath(root_, dirChain(n).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                                 true)) != level(n);
  }
  // Three more than open now: the walk cannot hold its 64 levels, lets go
  // of them and goes on holding one, climbing the link by names again.
  low.rlim_cur = static_cast<rlim_t>(probe) + 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string tight = inodeOf(openBeneathByWalk(root_, all.c_str(), O_RDONLY | O_CLOEXEC, 0));
  std::string tightLinked =
      inodeOf(openBeneathByWalk(root_, viaLink.c_str(), O_RDONLY | O_CLOEXEC, 0));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(walked, file);
  EXPECT_EQ(linked, file);
  EXPECT_EQ(opened, file);
  EXPECT_EQ(tight, file);
  EXPECT_EQ(tightLinked, file);
}

TEST_F(DeepChainTest, AMovedDirectoryIsNotReachedByItsOldPath) {
  // Paths below a level, opened often, then that level moved out of the
  // root: its old path no longer leads there, and nothing is made in it.
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  for (int n = 3000; n <= 3010; ++n) {
    ASSERT_EQ(inodeOf(openBeneath(root_, dirChain(n).c_str(), kDir, 0, true)), level(n));
  }
  int at = openPlainly(root_, dirChain(2999));
  ASSERT_GE(at, 0);
  const std::string moved = dir_.file("moved");
  ASSERT_EQ(::renameat(at, "d", AT_FDCWD, moved.c_str()), 0);
  ::close(at);
  const std::string gone = "errno " + std::to_string(ENOENT);
  for (bool beneath : {true, false}) {
    SCOPED_TRACE(beneath);
    EXPECT_EQ(inodeOf(openBeneath(root_, dirChain(3010).c_str(), kDir, 0, beneath)), gone);
    EXPECT_EQ(inodeOf(openWithoutLinks(root_, dirChain(3010).c_str(), kDir, beneath)), gone);
    EXPECT_EQ(
        inodeOf(openBeneath(root_, (dirChain(3010) + "/new").c_str(), kCreate, 0644, beneath)),
        gone);
  }
  struct stat st;
  EXPECT_NE(::stat((moved + "/" + dirChain(10) + "/new").c_str(), &st), 0);
  // A directory of the same name made in its place is the one reached.
  at = openPlainly(root_, dirChain(2999));
  ASSERT_GE(at, 0);
  ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
  ASSERT_EQ(::fstatat(at, "d", &st, 0), 0);
  ::close(at);
  EXPECT_EQ(inodeOf(openBeneath(root_, dirChain(3000).c_str(), kDir, 0, true)),
            std::to_string(st.st_ino));
  removeTree(moved);
}

TEST_F(DeepChainTest, PathsOneAfterAnotherReachTheLevelsTheyName) {
  // Down a level at a time, back up, across and far up: each reaches the
  // level it names, by openBeneath and by openWithoutLinks.
  constexpr int kDir = O_PATH | O_DIRECTORY | O_CLOEXEC;
  for (int n : {4000, 4001, 4002, 4001, 3990, 3970, 4400, 2500, 2100, 4500, 2049, 3000, 4499}) {
    SCOPED_TRACE(n);
    std::string path = dirChain(n);
    EXPECT_EQ(inodeOf(openBeneath(root_, path.c_str(), kDir, 0, true)), level(n));
    EXPECT_EQ(inodeOf(openWithoutLinks(root_, path.c_str(), kDir, true)), level(n));
  }
  // A name that begins like the one before is another directory.
  int at = openPlainly(root_, dirChain(3999));
  ASSERT_GE(at, 0);
  ASSERT_EQ(::mkdirat(at, "dd", 0755), 0);
  ASSERT_EQ(::mkdirat(at, "dd/x", 0755), 0);
  struct stat st;
  ASSERT_EQ(::fstatat(at, "dd/x", &st, 0), 0);
  ::close(at);
  EXPECT_EQ(inodeOf(openBeneath(root_, dirChain(4001).c_str(), kDir, 0, true)), level(4001));
  EXPECT_EQ(inodeOf(openBeneath(root_, (dirChain(3999) + "/dd/x").c_str(), kDir, 0, true)),
            std::to_string(st.st_ino));
  // Another tree of the same shape, opened at the number the first one had:
  // its own directories are reached.
  std::vector<ino_t> second;
  ::close(root_);
  const std::string top = dir_.file("second");
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  root_ = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_TRUE(makeChain(root_, 2500, &second));
  std::string path = dirChain(2500);
  EXPECT_EQ(inodeOf(openBeneath(root_, path.c_str(), kDir, 0, true)), std::to_string(second[2500]));
}

TEST_F(DeepChainTest, LongestPrefixThatOpens) {
  int fd = openPlainly(root_, dirChain(3000));
  ASSERT_GE(fd, 0);
  int file = ::openat(fd, "g", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  struct Case {
    std::string path;
    int flags;
    size_t want;
  } cases[] = {
      {dirChain(kDepth) + "/f", O_PATH | O_CLOEXEC, dirChain(kDepth).size() + 2},
      {dirChain(kDepth) + "/missing/x", O_PATH | O_CLOEXEC, dirChain(kDepth).size()},
      {dirChain(kDepth - 1) + "/missing", O_PATH | O_CLOEXEC, dirChain(kDepth - 1).size()},
      {dirChain(1) + "/missing/" + dirChain(3000), O_PATH | O_CLOEXEC, 1},
      {"missing/" + dirChain(3000), O_PATH | O_CLOEXEC, 0},
      // A file in the way opens, but not as a directory.
      {dirChain(3000) + "/g/" + dirChain(1500), O_PATH | O_CLOEXEC, dirChain(3000).size() + 2},
      {dirChain(3000) + "/g/" + dirChain(1500), O_PATH | O_DIRECTORY | O_CLOEXEC,
       dirChain(3000).size()},
      {dirChain(kLinkLevel - 1) + "/l/" + dirChain(2000), O_PATH | O_DIRECTORY | O_CLOEXEC,
       dirChain(kLinkLevel - 1).size() + 3 + dirChain(2000).size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    OpenedPrefix got = openLongestPrefix(root_, c.path, c.flags, true);
    EXPECT_EQ(got.length, c.want);
    if (c.want == 0) {
      EXPECT_FALSE(got.fd.valid());
    } else {
      EXPECT_EQ(inodeOf(std::move(got.fd)),
                inodeOf(openBeneath(root_, c.path.substr(0, c.want).c_str(), c.flags, 0, true)));
    }
  }
}

}  // namespace
}  // namespace cairn
