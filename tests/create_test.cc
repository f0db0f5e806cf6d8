#include "tar/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/writer.h"
#include "archive_testutil.h"
#include "memory_stream.h"
#include "tar/create_engine.h"
#include "tar/create_make.h"
#include "tar/create_plan.h"
#include "tar/parallel.h"
#include "testutil.h"
#include "util/fd.h"

namespace cairn {
namespace {

struct NameCase {
  std::string_view walkPath;
  std::string_view member;
};

void expectMemberNames(std::initializer_list<NameCase> cases) {
  for (const NameCase& c : cases) {
    EXPECT_EQ(memberName(c.walkPath), c.member) << "memberName(\"" << c.walkPath << "\")";
  }
}

// Walk paths that start with a single '/': the leading '/' goes.
TEST(MemberName, AbsoluteWalkPaths) {
  expectMemberNames({
      {"/srv/data", "srv/data"},
      {"/", "."},                         // nothing left: see TopLeftEmptyIsDot
      {"/srv/data/", "srv/data/"},        // a typed trailing '/' stays
      {"/srv/data//f1", "srv/data//f1"},  // file paths are not cleaned
      {"/srv/data/sub", "srv/data/sub"},
  });
}

// Only leading '/' bytes go: a relative source keeps every byte, so the way
// it was typed shows in the names.
TEST(MemberName, RelativeWalkPathsKeepEveryByte) {
  expectMemberNames({
      {"data", "data"},
      {"data/f1", "data/f1"},
      {"./data", "./data"},
      {"./data/f1", "./data/f1"},
      {".", "."},
      {"./f1", "./f1"},
      {"//f1", "f1"},  // a file directly under the source "/"
      {"///x", "x"},
  });
}

// Everything up to the last ".." element goes, with the leading '/' bytes,
// so no member climbs out of where it is extracted and a file and a
// directory beneath one source are named alike.
TEST(MemberName, EverythingUpToTheLastDotDotGoes) {
  expectMemberNames({
      {"../src", "src"},
      {"../src/f1", "src/f1"},
      {"../src/sub", "src/sub"},
      {"../../a/b", "a/b"},
      {"../../a/b/f", "a/b/f"},
      {"..", "."},
      {"../", "."},
      {"..//f1", "f1"},  // a file directly under the source ".."
      {"../..", "."},
      {"/../srv", "srv"},
      {"./../data/f1", "data/f1"},
      {".././x", "./x"},
      {"../data/", "data/"},
      {"other/up/../data", "data"},
      {"other/up/../data/f1", "data/f1"},
      {"other/up/../data/sub/f2", "data/sub/f2"},
      {"data/../data", "data"},
      {"./data/../x", "x"},
      {"a/../b/../c/f", "c/f"},
      {"...", "..."},
      {"..a/f", "..a/f"},
      {".../..", "."},
      {"a/..b/f", "a/..b/f"},
  });
}

// A source that is all ".." and '/' leaves its top directory no name, which
// bsdtar refuses: it is named "." instead, and what lies beneath it keeps
// the names it had, with no "./" or '/' put in front.
TEST(MemberName, TopLeftEmptyIsDot) {
  struct Case {
    std::string_view source;
    std::string_view top, dir, file, below;  // sub, f and sub/g beneath it
  } cases[] = {
      {"..", ".", "sub", "f", "sub/g"},
      {"../", ".", "sub", "f", "sub/g"},
      {"../..", ".", "sub", "f", "sub/g"},
      {"a/..", ".", "sub", "f", "sub/g"},
      {"./..", ".", "sub", "f", "sub/g"},
      {"/", ".", "sub", "f", "sub/g"},
      {"//", ".", "sub", "f", "sub/g"},
      {"/..", ".", "sub", "f", "sub/g"},
      // A name left after the last "..", or no ".." at all, is kept as today.
      {".", ".", "sub", "./f", "sub/g"},
      {"../.", ".", "sub", "./f", "sub/g"},
      {"../a", "a", "a/sub", "a/f", "a/sub/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string dir = childWalkPath(c.source, "sub", true);
    EXPECT_EQ(memberName(c.source), c.top);
    EXPECT_EQ(memberName(dir), c.dir);
    EXPECT_EQ(memberName(childWalkPath(c.source, "f", false)), c.file);
    EXPECT_EQ(memberName(dir + "/g"), c.below);  // as the walk appends below the top
  }
}

// Below the top the walk names an entry from where its level's names
// begin, without looking through the whole path: the same name as the
// whole path gives, for every directory path a walk can reach.
TEST(MemberName, ChildStartAgreesWithTheWholePath) {
  for (std::string_view dir : {"/tmp/src/d1", "src/d1", "../d1", "a/../b", "a/..", "..", "../..",
                               "/..", "/../x", ".", "./d1", "../.", "x/..y", "..a/b", "//x//y"}) {
    for (std::string_view name : {"f", "..f", "f..", ".f", "long-name.txt"}) {
      std::string path = std::string(dir) + "/" + std::string(name);
      SCOPED_TRACE(path);
      ASSERT_LE(childMemberStart(dir), path.size());
      EXPECT_EQ(path.substr(childMemberStart(dir)), memberName(path));
    }
  }
}

TEST(ChildWalkPath, DirectoriesTidiedFilesAsTheyAre) {
  struct Case {
    std::string_view parent, name;
    bool directory;
    std::string_view want;
  } cases[] = {
      {"./data", "sub", true, "data/sub"},
      {"data/", "sub", true, "data/sub"},
      {"a//b", "sub", true, "a/b/sub"},
      {"/srv/data", "sub", true, "/srv/data/sub"},
      {"/", "srv", true, "/srv"},
      {"other/up/../data", "sub", true, "other/up/../data/sub"},  // ".." kept
      {"../src", "sub", true, "../src/sub"},
      {".", "sub", true, "sub"},
      {"./data", "f", false, "./data/f"},
      {"data/", "f", false, "data//f"},
      {"other/up/../data", "f1", false, "other/up/../data/f1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(childWalkPath(c.parent, c.name, c.directory), c.want) << c.parent << " " << c.name;
  }
}

struct stat statOf(mode_t mode, off_t size = 0) {
  struct stat st = {};
  st.st_mode = mode;
  st.st_size = size;
  return st;
}

TEST(HeaderFromStat, KindsAndModes) {
  struct Case {
    const char* kind;
    mode_t stMode;
    off_t stSize;
    char typeflag;
    int64_t mode;
    int64_t size;
  };
  const Case cases[] = {
      {"regular", S_IFREG | 0644, 1234, '0', 0100644, 1234},
      {"empty regular", S_IFREG | 0600, 0, '0', 0100600, 0},
      {"directory", S_IFDIR | 0755, 4096, '5', 040755, 0},
      {"symlink", S_IFLNK | 0777, 11, '2', 0120777, 0},
      {"char device", S_IFCHR | 0620, 0, '3', 020620, 0},
      {"block device", S_IFBLK | 0660, 0, '4', 060660, 0},
      {"fifo", S_IFIFO | 0644, 0, '6', 010644, 0},
      {"socket", S_IFSOCK | 0755, 0, '\0', 0140755, 0},
      // Set-user-id, set-group-id and sticky are kept.
      {"setuid", S_IFREG | 04755, 7, '0', 0104755, 7},
      {"setgid dir", S_IFDIR | 02775, 4096, '5', 042775, 0},
      {"sticky dir", S_IFDIR | 01777, 4096, '5', 041777, 0},
      {"all special bits", S_IFREG | 07777, 1, '0', 0107777, 1},
      // A file type outside the known ones counts as a regular file.
      {"no type bits", 0644, 99, '0', 0100644, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EntryHeader h = headerFromStat(statOf(c.stMode, c.stSize));
    EXPECT_EQ(h.typeflag, c.typeflag);
    EXPECT_EQ(h.mode, c.mode);
    EXPECT_EQ(h.size, c.size);
  }
}

TEST(HeaderFromStat, OwnersTimesAndEmptyFields) {
  struct stat st = statOf(S_IFCHR | 0600);
  st.st_uid = 4294967294u;
  st.st_gid = 1000;
  st.st_rdev = makedev(4, 64);
  st.st_mtim = {1400000000, 123456789};
  st.st_atim = {1400000001, 5};
  st.st_ctim = {1400000002, 999999999};
  EntryHeader h = headerFromStat(st);
  EXPECT_EQ(h.uid, 4294967294);
  EXPECT_EQ(h.gid, 1000);
  EXPECT_EQ(h.mtime, (TimePoint{1400000000, 123456789}));
  EXPECT_EQ(h.atime, (TimePoint{1400000001, 5}));
  EXPECT_EQ(h.ctime, (TimePoint{1400000002, 999999999}));
  // No names are looked up, and device numbers are not taken from status.
  EXPECT_EQ(h.name, "");
  EXPECT_EQ(h.linkname, "");
  EXPECT_EQ(h.uname, "");
  EXPECT_EQ(h.gname, "");
  EXPECT_EQ(h.devmajor, 0);
  EXPECT_EQ(h.devminor, 0);
  EXPECT_TRUE(h.xattrs.empty());
}

// For every kind that really occurs, the mode equals the kernel's st_mode.
TEST(HeaderFromStat, ModeOfRealEntriesIsStMode) {
  TempDir dir;
  std::string file = dir.file("f");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  ::close(fd);
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("f", dir.file("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("p").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.file("d").c_str(), 01750), 0);

  struct Case {
    const char* name;
    char typeflag;
    int64_t size;
  };
  for (const Case& c :
       {Case{"f", '0', 5}, Case{"d", '5', 0}, Case{"l", '2', 0}, Case{"p", '6', 0}}) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(::lstat(dir.file(c.name).c_str(), &st), 0);
    EntryHeader h = headerFromStat(st);
    EXPECT_EQ(h.mode, static_cast<int64_t>(st.st_mode));
    EXPECT_EQ(h.typeflag, c.typeflag);
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.uid, static_cast<int64_t>(st.st_uid));
    EXPECT_EQ(h.gid, static_cast<int64_t>(st.st_gid));
    EXPECT_EQ(h.mtime, (TimePoint{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)}));
  }
}

// What the walk does at an entry's turn, by the type the listing gave and
// then by the status taken: only regular files and sockets are opened as
// files straight away, and a status that shows a link, device or FIFO is
// the whole member, whatever the listing said.
TEST(EntrySteps, ByListedTypeThenByStatus) {
  struct Listed {
    unsigned char type;
    EntryStep step;
  };
  for (const Listed& c :
       {Listed{DT_DIR, EntryStep::kOpenDirectory}, Listed{DT_REG, EntryStep::kOpenFile},
        Listed{DT_SOCK, EntryStep::kTakeStatus}, Listed{DT_LNK, EntryStep::kTakeStatus},
        Listed{DT_FIFO, EntryStep::kTakeStatus}, Listed{DT_CHR, EntryStep::kTakeStatus},
        Listed{DT_BLK, EntryStep::kTakeStatus}, Listed{DT_UNKNOWN, EntryStep::kTakeStatus},
        Listed{DT_WHT, EntryStep::kTakeStatus}}) {
    EXPECT_EQ(firstStep(c.type), c.step) << "DT " << int(c.type);
  }
  struct Status {
    mode_t mode;
    EntryStep step;
  };
  for (const Status& c :
       {Status{S_IFDIR | 0755, EntryStep::kOpenDirectory},
        Status{S_IFREG | 0644, EntryStep::kOpenFile}, Status{S_IFSOCK | 0755, EntryStep::kLeaveOut},
        Status{0644, EntryStep::kOpenFile},  // unknown kind: a file
        Status{S_IFLNK | 0777, EntryStep::kHeaderOnly},
        Status{S_IFIFO | 0600, EntryStep::kHeaderOnly},
        Status{S_IFCHR | 0600, EntryStep::kHeaderOnly},
        Status{S_IFBLK | 0600, EntryStep::kHeaderOnly}}) {
    EXPECT_EQ(stepForStatus(c.mode), c.step) << std::oct << c.mode;
  }
}

TEST(SameEntry, EveryComparedFieldCounts) {
  struct stat ahead = statOf(S_IFREG | 0644, 100);
  ahead.st_dev = 3;
  ahead.st_ino = 7;
  ahead.st_mtim = {1000, 5};
  ahead.st_ctim = {1001, 6};
  EXPECT_TRUE(sameEntry(ahead, ahead));
  struct stat now = ahead;
  now.st_atim = {2000, 0};  // read since: not a change to the entry
  EXPECT_TRUE(sameEntry(ahead, now));
  struct Change {
    const char* what;
    void (*apply)(struct stat&);
  } changes[] = {
      {"device", [](struct stat& s) { s.st_dev = 4; }},
      {"inode: replaced", [](struct stat& s) { s.st_ino = 8; }},
      {"kind: a link now", [](struct stat& s) { s.st_mode = S_IFLNK | 0777; }},
      {"size", [](struct stat& s) { s.st_size = 99; }},
      {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec = 1002; }},
      {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec = 6; }},
      {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec = 1002; }},
      {"change nanoseconds: rewritten in the same second",
       [](struct stat& s) { s.st_ctim.tv_nsec = 7; }},
  };
  for (const Change& c : changes) {
    now = ahead;
    c.apply(now);
    EXPECT_FALSE(sameEntry(ahead, now)) << c.what;
  }
}

// Content read ahead stands for the entry only when its change time lies
// before the read by more than the times' granularity: a rewrite during or
// after the read then leaves a later change time.
TEST(ReadAheadUsable, ChangeTimeMustLieBeforeTheReadByMoreThanTheGranularity) {
  constexpr struct timespec kFine = {0, 4000000};  // a 250 Hz coarse clock
  struct Case {
    const char* what;
    struct timespec ctime, readAt, granularity;
    bool usable;
  } cases[] = {
      {"changed long before", {1000, 0}, {2000, 0}, kFine, true},
      {"just over the tick before", {1000, 995999999}, {1001, 0}, kFine, true},
      {"exactly the tick before", {1000, 996000000}, {1001, 0}, kFine, false},
      {"within the tick", {1000, 999000000}, {1001, 0}, kFine, false},
      {"the same instant", {1001, 0}, {1001, 0}, kFine, false},
      {"after the read: a clock set back", {1002, 0}, {1001, 0}, kFine, false},
      {"nanoseconds carried into the second", {1000, 999000000}, {1001, 3000001}, kFine, true},
      {"whole seconds: the second before",
       {1000, 0},
       {1001, 500000000},
       kCoarseTimeGranularity,
       false},
      {"whole seconds: exactly two before", {1000, 0}, {1002, 0}, kCoarseTimeGranularity, false},
      {"whole seconds: past two before", {1000, 0}, {1002, 1}, kCoarseTimeGranularity, true},
      {"whole seconds: long before", {1000, 0}, {5000, 0}, kCoarseTimeGranularity, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAheadUsable(c.ctime, c.readAt, c.granularity), c.usable) << c.what;
  }
}

// A slot is reused only once its job has left it, since the job may still
// look at it; reused, it keeps a small buffer and the budget that buffer
// holds, and gives back a large one.
TEST(SlotStore, ReusedOnlyOnceLeftKeepingSmallBuffers) {
  TempDir dir;
  ASSERT_TRUE(putFile(dir.file("small"), pattern(100)));
  ASSERT_TRUE(putFile(dir.file("also-small"), pattern(3000, 1)));
  ASSERT_TRUE(putFile(dir.file("large"), pattern(100 << 10, 2)));
  UniqueFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dirFd.valid());
  ReadAhead ra(0);

  ReadAheadSlot& first = ra.slots.take(10, ra.budget);
  ASSERT_TRUE(first.claim());
  readFileAhead(ra, dirFd.get(), "small", first);
  ASSERT_TRUE(first.done());
  ASSERT_TRUE(first.whole);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.buffer.data.get()), 100), pattern(100));
  size_t kept = first.buffer.capacity;
  ra.slots.putBack(first, ra.budget);

  ReadAheadSlot& second = ra.slots.take(20, ra.budget);
  EXPECT_NE(&second, &first) << "reused while its job may still hold it";
  first.leave();
  first.returned.store(false);  // its bytes lent to the output
  ReadAheadSlot& third = ra.slots.take(25, ra.budget);
  EXPECT_NE(&third, &first) << "reused while the output still holds its bytes";
  first.returned.store(true);
  ReadAheadSlot& again = ra.slots.take(30, ra.budget);
  ASSERT_EQ(&again, &first);
  EXPECT_EQ(again.offset(), 30u);
  EXPECT_FALSE(again.done());
  EXPECT_FALSE(again.whole);
  ASSERT_TRUE(again.claim());
  readFileAhead(ra, dirFd.get(), "also-small", again);
  ASSERT_TRUE(again.whole);
  EXPECT_EQ(again.buffer.capacity, kept) << "a file that fits grew the buffer";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.buffer.data.get()), 3000),
            pattern(3000, 1));

  ASSERT_TRUE(second.claim());
  readFileAhead(ra, dirFd.get(), "large", second);
  ASSERT_TRUE(second.whole);
  // A large buffer still lent is kept until the slot is taken again.
  second.returned.store(false);
  ra.slots.putBack(second, ra.budget);
  EXPECT_GT(second.buffer.capacity, 0u) << "freed while the output holds its bytes";
  second.leave();
  second.returned.store(true);
  ASSERT_EQ(&ra.slots.take(40, ra.budget), &second);
  EXPECT_EQ(second.buffer.capacity, 0u);
  ra.slots.putBack(second, ra.budget);
  ra.slots.putBack(again, ra.budget);
  // Only the kept small buffer still holds budget.
  EXPECT_TRUE(ra.budget.tryTake(kHeldBytes - kept));
  EXPECT_FALSE(ra.budget.tryTake(1));
}

// Stands for the workers beside the walk: holds descriptors it gives up
// when asked, and records what the turns told it.
struct FakeBeside {
  std::vector<UniqueFd> descriptors;
  int asked = 0;
  std::vector<int64_t> sizes;

  TurnHooks hooks() {
    return {[this](int64_t size) { sizes.push_back(size); },
            [this] {
              ++asked;
              bool held = !descriptors.empty();
              descriptors.clear();
              return held;
            }};
  }
};

// Lowers the soft limit on descriptors to just above those open and fills
// it, so the next open fails with EMFILE; the limit comes back with the
// object.
class DescriptorsFull {
 public:
  DescriptorsFull() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(first.get()) + 2;
    held.push_back(std::move(first));
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        full = errno == EMFILE;
        break;
      }
      held.push_back(std::move(fd));
    }
  }
  ~DescriptorsFull() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  std::vector<UniqueFd> held;
  bool full = false;

 private:
  struct rlimit saved_ {};
};

// An open at an entry's turn that meets the descriptor limit closes the
// walk's files waiting to be closed, or else asks what works beside the
// walk to free descriptors, and tries once more only when either freed
// some: then the member is written as in a run alone, else the failure is
// the open's own.
TEST(ArchiveEntry, DescriptorLimitFreesWorkersAndTriesOnceMore) {
  TempDir dir;
  ASSERT_TRUE(putFile(dir.file("file"), pattern(1000)));
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  enum class Holder { kWorkers, kWalk, kNone };  // who holds the descriptors that fill the limit
  struct Case {
    unsigned char listedType;
    const char* name;
    Holder holder;
  };
  for (const Case& c :
       {Case{DT_REG, "file", Holder::kWorkers}, Case{DT_DIR, "sub", Holder::kWorkers},
        Case{DT_REG, "file", Holder::kWalk}, Case{DT_DIR, "sub", Holder::kWalk},
        Case{DT_REG, "file", Holder::kNone}, Case{DT_DIR, "sub", Holder::kNone}}) {
    SCOPED_TRACE(std::string(c.name) + ", holder " + std::to_string(static_cast<int>(c.holder)));
    StringOutputStream archive;
    ArchiveWriter writer(archive);
    auto w = std::make_unique<Walk>();
    w->top = dir.path();
    w->path = w->top;
    UniqueFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    ASSERT_EQ(::fstat(top.get(), &st), 0);
    ASSERT_TRUE(enterDirectory(*w, writer, std::move(top), st).ok());
    FakeBeside beside;
    Error e;
    {
      DescriptorsFull full;
      ASSERT_TRUE(full.full);
      if (c.holder == Holder::kWorkers) beside.descriptors = std::move(full.held);
      // Fewer than a batch, so they stay held until the open fails.
      if (c.holder == Holder::kWalk) {
        ASSERT_LT(full.held.size(), CloseBatch::kMost);
        for (UniqueFd& fd : full.held) w->doneWith.add(std::move(fd));
      }
      e = archiveEntry(*w, writer, beside.hooks(), c.listedType, c.name, nullptr);
    }
    // The walk's own are enough: the workers are left to read on.
    EXPECT_EQ(beside.asked, c.holder == Holder::kWalk ? 0 : 1);
    std::string path = dir.file(c.name);
    if (c.holder == Holder::kNone) {
      EXPECT_EQ(e.text(), sysError("open", path, EMFILE).text());
      EXPECT_TRUE(beside.sizes.empty());
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.text();
    ASSERT_TRUE(writer.finishArchive().ok());
    StringInputStream in(archive.out);
    tartest::ReadResult read = tartest::readWholeArchive(in);
    ASSERT_EQ(read.members.size(), 2u) << read.error;
    if (c.listedType == DT_REG) {
      EXPECT_EQ(read.members[1].header.name, memberName(path));
      EXPECT_EQ(read.members[1].content, pattern(1000));
      EXPECT_EQ(beside.sizes, std::vector<int64_t>{1000});
    } else {
      EXPECT_EQ(read.members[1].header.name, memberName(path));
      EXPECT_EQ(w->levels.size(), 2u) << "the directory is not the innermost level";
      EXPECT_TRUE(beside.sizes.empty());
    }
  }
}

}  // namespace
}  // namespace cairn
