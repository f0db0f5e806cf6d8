/*
 * Checks the extraction code from its small decisions up to real file content. The first tests are
 * tables over functions that take plain values and return a decision: whether a path stays in the
 * root, what a member's header turns into, what to do with something already in its place, which
 * bits a made directory ends with, and which route a member takes. The next tests drive the
 * records kept during a run, a key set and the made entries, whose answers depend on what was
 * added before. The last one fills files in a temporary directory from slices of an archive on
 * disk, including slices that run past its end.
 */
#include "tar/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tar/extract_content.h"
#include "tar/extract_plan.h"
#include "tar/made_record.h"
#include "testutil.h"
#include "util/error.h"
#include "util/fd.h"

namespace cairn {
namespace {

// Containment goes by path components after cleaning, not by text prefix. So /tmp/x/../y resolves
// to /tmp/y and is outside /tmp/x, although its text begins with the root, while the root
// /tmp//x/. cleans to /tmp/x and holds /tmp/x/f. The root counts as within itself.
TEST(IsWithinRoot, Table) {
  struct Case {
    const char* root;
    const char* target;
    bool within;
  } cases[] = {
      {"/tmp/x", "/tmp/x", true},
      {"/tmp/x", "/tmp/x/a", true},
      {"/tmp/x/", "/tmp/x/a/b", true},
      {"/tmp/x", "/tmp/xy", false},  // a sibling sharing the prefix
      {"/tmp/x", "/tmp", false},
      {"/tmp/x", "/x", false},
      {"/tmp/x", "/tmp/x/../y", false},
      {"/tmp//x/.", "/tmp/x/f", true},
      {"/", "/", true},
      {"/", "/etc/passwd", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWithinRoot(c.root, c.target), c.within) << c.root << " " << c.target;
  }
}

using Action = MemberPlan::Action;
using namespace std::string_literals;

// Rows end at the last field that matters to them. The fields left out become zero, false or null
// and are still compared for members that are not refused, so a plain file row also checks that
// makePerm is 0, later is false and both link paths are empty.
TEST(PlanMember, Table) {
  struct Case {
    const char* label;
    // A std::string, because a C string would end at the NUL in "ok\0../x" and the row would test
    // the name "ok" instead. The s suffix on the literal keeps the bytes after the NUL, and
    // refusal needs the same.
    std::string name;
    // The type is not decided by this flag alone. Directory bits in mode (040000) make a directory
    // even of '0' or '1', but a continuation 'M' is refused before those bits count, and a name
    // that climbs out is reported ahead of the continuation.
    char typeflag;
    int64_t mode;
    const char* linkname;
    const char* root;
    Action action;
    std::string refusal;  // the whole text, for kRefuse
    const char* openPath;
    // The final bits before any umask. For files and links they are mode & 0666, so 0755 gives
    // 0644 and 06777 gives 0666. Directories keep their search bits and set-group-id, so 02750
    // stays 02750, and only the type bits of 040711 go.
    uint32_t perm;
    // The bits a directory is first made with, 0 for anything else. Where the owner lacks write or
    // search, 0700 is added so that members can be put inside: 0555 becomes 0755 and 0600 becomes
    // 0700. A directory of 0300 has both and stays as it is, without gaining read.
    uint32_t makePerm;
    // True in just the directory rows where makePerm differs from perm, so the recorded bits are
    // still to be set once the contents are in.
    bool later;
    // The path of a hard link's source relative to the root, cleaned: "./a//f" becomes "a/f". It
    // stays null for a symbolic link and for a hard link that names the root or something outside
    // it; those are still planned as kLink, not refused.
    const char* linkOpenPath;
    // The same source with the root in front, as in "/r/a/f", and without a doubled slash when the
    // root is "/".
    const char* linkTarget;
  } cases[] = {
      // Refusals.
      {"climbs out", "../x", '0', 0644, "", "/r", Action::kRefuse,
       "refusing archive member ../x: it leaves the extraction directory"},
      {"climbs out mid-name", "a/../../x", '5', 0755, "", "/r", Action::kRefuse,
       "refusing archive member a/../../x: it leaves the extraction directory"},
      {"NUL in the name", "ok\0../x"s, '0', 0644, "", "/r", Action::kRefuse,
       "refusing archive member ok\0../x: its name holds a NUL byte"s},
      {"multi-volume continuation", "d/f", 'M', 0644, "", "/r", Action::kRefuse,
       "refusing archive member d/f: it continues a member from an earlier volume"},
      {"continuation with directory bits", "d", 'M', 040755, "", "/r", Action::kRefuse,
       "refusing archive member d: it continues a member from an earlier volume"},
      {"continuation climbing out", "../x", 'M', 0644, "", "/r", Action::kRefuse,
       "refusing archive member ../x: it leaves the extraction directory"},
      // Files: created 0666 & the recorded bits; the umask applies later.
      {"file 0600", "f", '0', 0600, "", "/r", Action::kFile, "", "f", 0600},
      {"file 0640", "d/f", '0', 0640, "", "/r", Action::kFile, "", "d/f", 0640},
      {"file 0755", "f", '0', 0755, "", "/r", Action::kFile, "", "f", 0644},
      {"file 0444", "f", '0', 0444, "", "/r", Action::kFile, "", "f", 0444},
      {"set-id bits dropped", "f", '0', 06777, "", "/r", Action::kFile, "", "f", 0666},
      {"type bits ignored", "f", '0', 0100640, "", "/r", Action::kFile, "", "f", 0640},
      {"absolute name", "/abs/f", '0', 0644, "", "/r", Action::kFile, "", "abs/f", 0644},
      {"the root itself", "", '0', 0644, "", "/r", Action::kFile, "", ".", 0644},
      {"at root /", "etc/f", '0', 0644, "", "/", Action::kFile, "", "etc/f", 0644},
      {"climbs at root /", "../x", '0', 0644, "", "/", Action::kFile, "", "x", 0644},
      {"char device", "dev", '3', 0620, "", "/r", Action::kFile, "", "dev", 0620},
      {"fifo", "p", '6', 0644, "", "/r", Action::kFile, "", "p", 0644},
      {"pax global header", "g", 'g', 0644, "", "/r", Action::kFile, "", "g", 0644},
      // Directories: bits that deny the owner write or search wait.
      {"directory 0755", "d", '5', 0755, "", "/r", Action::kDirectory, "", "d", 0755, 0755},
      {"directory 02750", "d", '5', 02750, "", "/r", Action::kDirectory, "", "d", 02750, 02750},
      {"directory 0300", "d", '5', 0300, "", "/r", Action::kDirectory, "", "d", 0300, 0300},
      {"directory 0555", "d", '5', 0555, "", "/r", Action::kDirectory, "", "d", 0555, 0755, true},
      {"directory 0600", "a/d", '5', 0600, "", "/r", Action::kDirectory, "", "a/d", 0600, 0700,
       true},
      {"directory 0", "d", '5', 0, "", "/r", Action::kDirectory, "", "d", 0, 0700, true},
      {"directory by mode bits", "d", '0', 040711, "", "/r", Action::kDirectory, "", "d", 0711,
       0711},
      {"empty directory name", "", '5', 0755, "", "/r", Action::kDirectory, "", ".", 0755, 0755},
      {"hard link with directory bits", "d", '1', 040755, "x", "/r", Action::kDirectory, "", "d",
       0755, 0755},
      // Links: a hard link beneath the root names the file to copy.
      {"hard link", "b", '1', 0640, "a/f", "/r", Action::kLink, "", "b", 0640, 0, false, "a/f",
       "/r/a/f"},
      {"hard link, dotted target", "b", '1', 0644, "./a//f", "/r", Action::kLink, "", "b", 0644, 0,
       false, "a/f", "/r/a/f"},
      {"hard link at root /", "b", '1', 0644, "etc/f", "/", Action::kLink, "", "b", 0644, 0, false,
       "etc/f", "/etc/f"},
      {"hard link out of the root", "b", '1', 0644, "../f", "/r", Action::kLink, "", "b", 0644},
      {"hard link to the root", "b", '1', 0644, "", "/r", Action::kLink, "", "b", 0644},
      {"hard link to a sibling prefix", "b", '1', 0644, "../rx/f", "/r", Action::kLink, "", "b",
       0644},
      {"symbolic link", "s", '2', 0777, "a/f", "/r", Action::kLink, "", "s", 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EntryHeader h;
    h.name = c.name;
    h.typeflag = c.typeflag;
    h.mode = c.mode;
    h.linkname = c.linkname;
    MemberPlan plan = planMember(h, c.root);
    ASSERT_EQ(plan.action, c.action);
    // A refused member is judged by its message alone; the plan's other fields are not checked.
    if (c.action == Action::kRefuse) {
      EXPECT_EQ(plan.refusal, c.refusal);
      continue;
    }
    EXPECT_EQ(plan.openPath, c.openPath);
    EXPECT_EQ(plan.perm, c.perm);
    EXPECT_EQ(plan.makePerm, c.makePerm);
    EXPECT_EQ(plan.later, c.later);
    // Null in the table stands for an empty path. It has to be turned into "" here, as a
    // std::string cannot be compared with a null pointer.
    EXPECT_EQ(plan.linkOpenPath, c.linkOpenPath ? c.linkOpenPath : "");
    EXPECT_EQ(plan.linkTarget, c.linkTarget ? c.linkTarget : "");
  }
}

// The order of the checks matters. Being the input wins over the link count, so an input with
// three names is refused rather than replaced, and the link count matters for regular files only:
// a directory with two links is still reported as a directory.
TEST(DecideExisting, Table) {
  struct Case {
    uint32_t mode;
    uint64_t links;
    bool isInput;
    ExistingAction want;
  } cases[] = {
      {S_IFREG | 0644, 1, false, ExistingAction::kRewrite},
      {S_IFREG | 0444, 1, false, ExistingAction::kRewrite},  // the open says if it may be written
      {S_IFREG | 0644, 2, false, ExistingAction::kReplace},  // its other names keep their content
      {S_IFREG | 0644, 1, true, ExistingAction::kRefuseInput},
      {S_IFREG | 0644, 3, true, ExistingAction::kRefuseInput},
      {S_IFDIR | 0755, 2, false, ExistingAction::kIsDirectory},
      {S_IFLNK | 0777, 1, false, ExistingAction::kReplace},
      {S_IFIFO | 0644, 1, false, ExistingAction::kReplace},
      {S_IFSOCK | 0755, 1, false, ExistingAction::kReplace},
      {S_IFCHR | 0666, 1, false, ExistingAction::kReplace},
      {S_IFBLK | 0660, 1, false, ExistingAction::kReplace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decideExisting(c.mode, c.links, c.isInput), c.want)
        << std::oct << c.mode << " links " << c.links << " input " << c.isInput;
  }
}

// The rows agree with (perm & ~umask & 01777) | (current & 02000). For example, 01777 under umask
// 022 gives 01755, and a current mode of 02755 adds its 02000 to 0755. The permission bits of
// current play no part: perm 0 over a current 0700 gives 0.
TEST(MadeDirectoryMode, Table) {
  struct Case {
    uint32_t perm, umask, current, want;
  } cases[] = {
      {0555, 022, S_IFDIR | 0755, 0555},
      {0777, 022, S_IFDIR | 0755, 0755},
      {0777, 077, S_IFDIR | 0700, 0700},
      {01777, 022, S_IFDIR | 0755, 01755},  // sticky kept, as mkdir keeps it
      {04755, 022, S_IFDIR | 0755, 0755},   // set-user-id dropped, as mkdir drops it
      {0755, 022, S_IFDIR | 02755, 02755},  // an inherited set-group-id stays
      {02750, 022, S_IFDIR | 0750, 0750},   // and none is added
      {0, 022, S_IFDIR | 0700, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(madeDirectoryMode(c.perm, c.umask, c.current), c.want)
        << std::oct << c.perm << " umask " << c.umask << " current " << c.current;
  }
}

TEST(HoleSeekFailure, Table) {
  struct Case {
    // The errno to report for the failed seek, where 0 means that it is no failure.
    int seekErrno, want;
  } cases[] = {
      {ESPIPE, 0},         // a pipe or terminal: the zeros are written instead
      {EINVAL, EFBIG},     // past the largest file the file system holds
      {EOVERFLOW, EFBIG},  // past what the offset type holds
      {EIO, EIO},          // anything else fails as it is
      {EBADF, EBADF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holeSeekFailure(c.seekErrno), c.want) << std::strerror(c.seekErrno);
  }
}

// Order comes before speed here. Waiting wins over full lanes when a file is in flight at the same
// place, and a file that would be made here still waits first once the bound is reached.
TEST(RouteMember, Table) {
  using A = MemberPlan::Action;
  struct Case {
    const char* what;
    // Filled by position. After the action, the rows set in turn: small and not sparse, place
    // known, a file in flight there, the archive's own place, lanes full, bound reached, last file
    // there made here, directory not there yet. Flags left out keep their defaults, so a new field
    // in the middle would silently shift every longer row.
    RouteFacts f;
    Route want;
  } cases[] = {
      {"small file at a known, free place", {A::kFile, true, true}, Route::kLane},
      {"the lanes are full: made here rather than wait",
       {A::kFile, true, true, false, false, true},
       Route::kInline},
      {"a file at its place in flight: waits, then made here",
       {A::kFile, true, true, true},
       Route::kDrainThenInline},
      {"busy and full: still waits, order first",
       {A::kFile, true, true, true, false, true},
       Route::kDrainThenInline},
      {"the last file at its place was made here: so is this one",
       {A::kFile, true, true, false, false, false, false, true},
       Route::kInline},
      {"made here, but places or replacements at their bound: waits first",
       {A::kFile, true, true, false, false, false, true, true},
       Route::kDrainThenInline},
      {"places in flight at their bound",
       {A::kFile, true, true, false, false, false, true},
       Route::kDrainThenLane},
      {"at the archive's own place: refused in order",
       {A::kFile, true, true, false, true},
       Route::kDrainThenInline},
      {"a link on the way to its directory", {A::kFile, true, false}, Route::kDrainThenInline},
      {"large or sparse", {A::kFile, false, true}, Route::kDrainThenInline},
      {"directory at a free place", {A::kDirectory, false, true}, Route::kInline},
      {"directory not there yet, at a free place",
       {A::kDirectory, false, true, false, false, false, false, false, true},
       Route::kLane},
      {"directory not there yet where a file is in flight",
       {A::kDirectory, false, true, true, false, false, false, false, true},
       Route::kDrainThenInline},
      {"directory not there yet at an unknown place",
       {A::kDirectory, false, false, false, false, false, false, false, true},
       Route::kDrainThenInline},
      {"directory where a file is in flight",
       {A::kDirectory, false, true, true},
       Route::kDrainThenInline},
      {"directory at an unknown place", {A::kDirectory, false, false}, Route::kDrainThenInline},
      {"link: its source may be in flight", {A::kLink, false, true}, Route::kDrainThenInline},
      {"refusal: earlier failures come first", {A::kRefuse, false, true}, Route::kDrainThenInline},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routeMember(c.f), c.want) << c.what;
  }
}

TEST(KeySet, FindsEveryKeyAddedAndNoOther) {
  KeySet set;
  // Enough keys, in a scrambled order, to merge runs of many blocks.
  auto key = [](uint64_t i) { return (i + 1) * 0x9E3779B97F4A7C15ULL; };
  // The multiplier in key() is odd, so multiplying by it modulo 2^64 maps different i to different
  // keys. A key not yet added therefore cannot equal one that was, which the negative checks below
  // rely on.
  constexpr uint64_t kKeys = 100000;
  for (uint64_t i = 0; i < kKeys; ++i) {
    set.add(key(i));
    // A full check costs as much as all the adds so far, so it runs only at i = 0, 9973, 19946 and
    // so on up to 99730, and once more after the last key.
    if (i % 9973 == 0 || i + 1 == kKeys) {
      for (uint64_t j = 0; j <= i; ++j) ASSERT_TRUE(set.contains(key(j))) << i << " " << j;
      // The 99 keys that come next, which are not in the set yet. After the last add they lie past
      // kKeys and never will be.
      for (uint64_t j = i + 1; j < i + 100; ++j)
        ASSERT_FALSE(set.contains(key(j))) << i << " " << j;
    }
  }
  // No key is 0, since i + 1 is neither 0 nor a multiple of 2^64.
  EXPECT_FALSE(set.contains(0));
  EXPECT_FALSE(set.contains(~0ULL));
}

TEST(MadeEntries, KnowsAnEntryByItsIdentityAndAFileByItsPathToo) {
  struct stat made {};
  made.st_dev = 5;
  made.st_ino = 1234;
  made.st_uid = 0;
  struct Case {
    const char* what;
    const char* path;
    dev_t dev;
    ino_t ino;
    uid_t uid;
    bool file;  // else: its directory
  };
  // Each row differs from the recorded file (path d/f, device 5, inode 1234, owner 0) in one
  // respect, so a match would show that this part is left out of the comparison.
  const Case others[] = {
      {"another path", "d/g", 5, 1234, 0, true},
      {"another device", "d/f", 6, 1234, 0, true},
      {"another inode", "d/f", 5, 1235, 0, true},
      {"another owner: its inode freed and taken", "d/f", 5, 1234, 65534, true},
      {"a directory of the file's identity", "", 5, 1234, 0, false},
  };
  MadeEntries entries;
  // Files are recorded by a key made from path and stat, directories by their stat alone. The key
  // must come from the same record that is asked later.
  entries.addFile(entries.fileKey("d/f", made));
  EXPECT_TRUE(entries.madeFile(entries.fileKey("d/f", made)));
  struct stat dir = made;
  // An inode other than the file's, so that the last row, which asks for a directory with inode
  // 1234, can only be found if files and directories are mixed up.
  dir.st_ino = 99;
  entries.addDirectory(dir);
  EXPECT_TRUE(entries.madeDirectory(dir));
  for (const Case& c : others) {
    struct stat st = made;
    st.st_dev = c.dev;
    st.st_ino = c.ino;
    st.st_uid = c.uid;
    bool found = c.file ? entries.madeFile(entries.fileKey(c.path, st)) : entries.madeDirectory(st);
    EXPECT_FALSE(found) << c.what;
  }
  // Keys are this run's own: another record gives the same entry another.
  MadeEntries other;
  EXPECT_NE(other.fileKey("d/f", made), entries.fileKey("d/f", made));
}

TEST(MadeEntries, AppliesLaterBitsDeepestFirst) {
  MadeEntries made;
  std::vector<MadeEntries::Id> ids;
  // The first part of the id runs 0, 1, 2, 0, 1, 2, 0, so id order differs from the order of
  // recording. The three paths of depth two, a/b, x/y and a/bc, get first parts 2, 1 and 0 and
  // must come back reversed. Recording order would pass unnoticed if the ids simply rose.
  for (uint64_t i = 0; i < 7; ++i) ids.push_back({i % 3, (i * 7919) % 100003});
  // Later bits come back deepest first, and a cleared one not at all.
  made.setLater(ids[0], "a", 0500);
  made.setLater(ids[1], "a/b/c", 0500);
  made.setLater(ids[2], "a/b", 0500);
  made.setLater(ids[3], "d", 0500);
  made.clearLater(ids[3]);
  made.setLater(ids[4], "x/y", 0500);      // not beneath the one before
  made.setLater(ids[5], "a/b/c/d", 0500);  // beneath one recorded earlier
  made.setLater(ids[6], "a/bc", 0500);     // a prefix of the text, not a parent
  std::vector<std::string> order;
  // Stands in for setting the bits: it notes the path and reports success. The order matters
  // because a parent whose bits deny search would close the way to the directories beneath it.
  auto collect = [&](const MadeEntries::Later& l) {
    order.push_back(l.path);
    return Error();
  };
  EXPECT_TRUE(made.applyLater(collect).ok());
  // Among equal depths, in the order of their ids.
  EXPECT_EQ(order, (std::vector<std::string>{"a/b/c/d", "a/b/c", "a/bc", "x/y", "a/b", "a"}));
  // Applying uses up what was recorded, so a second pass must call collect for nothing.
  order.clear();
  EXPECT_TRUE(made.applyLater(collect).ok());
  EXPECT_TRUE(order.empty());
}

// A lane fills a file from its member's place in a regular-file archive.
// Whether the kernel copies (a plain file) or the bytes are read and
// written (an output open for appending, which copy_file_range refuses),
// a slice that lies in the archive is copied exactly, and one that runs
// past its end fails as a cut archive does, after the bytes that are there.
TEST(FillFile, ASliceOfARegularFileArchive) {
  TempDir dir;
  const std::string archive = pattern(400 << 10, 3);
  ASSERT_TRUE(putFile(dir.file("a.tar"), archive));
  UniqueFd in(::open(dir.file("a.tar").c_str(), O_RDONLY));
  ASSERT_TRUE(in.valid());
  // The slice holds a pointer to this string, so it has to outlive every fillFile call below.
  const std::string name = "a.tar";
  struct Case {
    const char* what;
    int64_t offset;
    uint64_t size;
    bool cut;
  };
  const int64_t end = static_cast<int64_t>(archive.size());
  const Case cases[] = {
      {"a header's worth at the start", 0, 512, false},
      {"nothing", 1000, 0, false},
      {"the very end", end - 700, 700, false},
      {"larger than one copy", 513, 300 << 10, false},
      {"past the end", end - 10, 20, true},
      {"wholly past the end", end, 1, true},
  };
  // Numbers the outputs across both passes, since O_EXCL fails on a name that already exists.
  int n = 0;
  for (bool append : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (append ? ", appending" : ""));
      std::string path = dir.file("f" + std::to_string(n++));
      UniqueFd out(
          ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | (append ? O_APPEND : 0), 0600));
      ASSERT_TRUE(out.valid());
      // All rows share one input descriptor, and nothing here rewinds it, so the slice must be
      // read from its own offset rather than from wherever an earlier row left the descriptor.
      FileContent content = FileContent::fromSlice(ArchiveSlice{in.get(), &name, c.offset, c.size});
      Error e = fillFile(out.get(), path, content);
      // Clamped to the archive's end, because substr throws for a start beyond it. With 409600
      // bytes, the row at end - 10 starts at 409590 and wants min(20, 10) = 10 bytes, and the row
      // at the end wants none.
      size_t there = static_cast<size_t>(std::min<int64_t>(c.offset, end));
      size_t want = std::min<size_t>(static_cast<size_t>(c.size), archive.size() - there);
      if (c.cut) {
        EXPECT_EQ(e.text(), "unexpected EOF");
      } else {
        EXPECT_TRUE(e.ok()) << e.text();
      }
      // Compared for cut slices too: the bytes that were there must have reached the output before
      // the failure.
      EXPECT_EQ(fileContent(path), archive.substr(there, want));
    }
  }
  // A failed read names the archive, as the reader's input does.
  UniqueFd notFile(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(notFile.valid());
  std::string path = dir.file("from-a-directory");
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(out.valid());
  // Reading a directory's descriptor fails with EISDIR. The size is above zero so that a read is
  // really needed.
  FileContent content = FileContent::fromSlice(ArchiveSlice{notFile.get(), &name, 0, 10});
  EXPECT_EQ(fillFile(out.get(), path, content).text(), sysError("read", name, EISDIR).text());
}

}  // namespace
}  // namespace cairn
