#include "tar/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "archive/reader.h"
#include "tar/beneath.h"
#include "tar/compressed_input.h"
#include "tar/extract_engine.h"
#include "tar/extract_make.h"
#include "tar/parallel.h"
#include "tar/stop_signals.h"
#include "tar/tar.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/path.h"
#include "util/stream.h"
#include "util/workers.h"

namespace cairn {
namespace {

// Past seven lanes the reading thread is the limit when it copies every
// file's content to its lane (a pipe); from a regular file, which lanes
// read by offset, fourteen still gain (bench/README.md).
constexpr int kMostLanesCopying = 7;
constexpr int kMostLanes = 14;
// Descriptors a thread holds while it resolves a path, beyond those open at
// the start (the standard three and the input): the reading thread a
// link's source (or a copy's) and a parent, or the deepest directory there
// while it makes missing ones, with one to spare; a lane the parent or the
// deepest directory alone. A resolution holds
// kWalkDescriptors more: a piece's directory and what it opens, or what a
// walk holds on its way, which gets a share of what the limit leaves over.
// Once resolved, the path's descriptor is one of what the thread holds:
// at most three (a link's source, a parent and a file) and two (a parent
// and a file).
constexpr int kReadingDescriptors = 3;
constexpr int kLaneDescriptors = 1;
constexpr int kWalkDescriptors = 2;
// Directories held open at most for replacements waiting beside the
// lanes: one for each directory among the files in flight, a few dozen
// files to a directory.
constexpr int kMostHeldDirectories = 256;

struct InputPlace {
  dev_t dev = 0;  // of its directory
  ino_t ino = 0;
  std::string name;
};

// Where the input lies in the file system, if anywhere. Lanes may make
// files only when that place is known: a member there must be refused before
// any later member is made. Sets *known to false where it is not (another
// name of the same file, a path that no longer leads to it).
std::optional<InputPlace> inputPlace(int fd, const struct stat& st, bool* known) {
  *known = true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string path(4096, '\0');
  ssize_t n = ::readlink(link, path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) == path.size()) {
    *known = false;
    return std::nullopt;
  }
  path.resize(static_cast<size_t>(n));
  if (path.front() != '/') return std::nullopt;  // a pipe or socket: no name to reach
  std::string dir = directoryOf(path);
  std::string base(splitDirBase(path).base);
  UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat d;
  struct stat here;
  bool found = dirFd.valid() && ::fstat(dirFd.get(), &d) == 0 &&
               ::fstatat(dirFd.get(), base.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
               here.st_dev == st.st_dev && here.st_ino == st.st_ino && st.st_nlink == 1;
  if (!found) {
    *known = false;
    return std::nullopt;
  }
  return InputPlace{d.st_dev, d.st_ino, std::move(base)};
}

// True when the working directory is "/" itself. The kernel says so, never
// PWD's text, which may clean to "/" while naming another directory through
// a link.
bool atFileSystemRoot() {
  struct stat dot;
  struct stat top;
  return ::stat(".", &dot) == 0 && ::stat("/", &top) == 0 && dot.st_dev == top.st_dev &&
         dot.st_ino == top.st_ino;
}

Result<std::string> extractionRoot() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return failWith(sysError("stat", ".", errno));
  const char* pwd = std::getenv("PWD");
  // A PWD whose text cleans to "/" names the root only when it is the root.
  if (pwd != nullptr && pwd[0] == '/' && (cleanPath(pwd) != "/" || atFileSystemRoot())) {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  // A deep working directory needs more than the usual 4096 bytes.
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return failWith(sysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The input as the reader takes it, counting the bytes it has taken or
// skipped: what the archive has supplied so far, whatever was read ahead.
class CountedInput final : public InputStream {
 public:
  explicit CountedInput(InputStream& inner) : inner_(inner) {}
  Result<size_t> read(MutableBytes buf) override {
    Result<size_t> n = inner_.read(buf);
    if (n) count_ += *n;
    return n;
  }
  Result<bool> seekForward(int64_t n) override {
    Result<bool> moved = inner_.seekForward(n);
    if (moved && *moved) count_ += static_cast<uint64_t>(n);
    return moved;
  }
  uint64_t count() const { return count_; }

 private:
  InputStream& inner_;
  uint64_t count_ = 0;
};

// Makes member `index` on the reading thread. With `beside`, lanes may
// hold earlier members still, so a replacement waits for them there.
Error makeMember(const Extraction& x, ArchiveReader& reader, size_t index, const EntryHeader& h,
                 const MemberPlan& plan, MutableBytes buf, FileLanes* beside, CopyBudget& copies) {
  switch (plan.action) {
    case MemberPlan::Action::kRefuse:
      return Error::fail(plan.refusal);
    case MemberPlan::Action::kDirectory: {
      if (beside == nullptr) return makeDirectoryMember(x, h.name, plan);
      std::optional<MadeEntries::Id> made;
      Error e = makeDirectoryMember(x, h.name, plan, &made);
      if (e.ok() && made) beside->madeDirectory(plan.openPath, *made);
      return e;
    }
    case MemberPlan::Action::kFile: {
      if (beside != nullptr) return beside->makeHere(index, reader, h, plan, buf);
      Result<Replacement> r =
          makeFile(x, h.name, plan, FileContent::fromArchive(reader, buf), nullptr);
      return r ? Error() : r.error();
    }
    case MemberPlan::Action::kLink:
      return makeLink(x, reader, h, plan, buf, copies);
  }
  return Error();
}

// The members in archive order, each made by the reading thread or handed
// to a lane as routeMember decides.
// `file`, when the archive is a regular file open there, lets lanes read
// content by offset: `start` is the file offset where the archive begins.
struct ArchiveFile {
  int fd = -1;
  std::string name;
  int64_t start = 0;
};

// `waits`, when the input's reads may wait (a pipe, say), calls before
// such a read between members what must not wait across it.
Error extractMembers(Extraction& x, ArchiveReader& reader, const CountedInput& input,
                     FdInputStream* waits, const std::string& archive, int lanesWanted, int held,
                     const std::optional<InputPlace>& place, const ArchiveFile& file) {
  // The reading thread's content goes through this one buffer: as large as
  // the reads and writes that keep a large file's copy from costing more
  // in calls than in bytes (32 KiB pieces took a third more time for 2 GiB).
  constexpr size_t kExtractChunk = 1 << 20;
  auto buf = std::make_unique<uint8_t[]>(kExtractChunk);
  MutableBytes copy(buf.get(), kExtractChunk);
  DiskMaker maker(x);
  std::unique_ptr<FileLanes> lanes;
  size_t fileMembers = 0;
  size_t smallFileMembers = 0;
  CopyBudget copies;
  // Only between members: within one, the reading thread may be making a
  // file, and a drain would commit around it.
  bool betweenMembers = false;
  if (waits != nullptr) {
    waits->setBeforeWait([&] {
      if (betweenMembers && lanes) lanes->beforeInputWait(waits->fd());
    });
  }
  struct Unhook {
    FdInputStream* s;
    ~Unhook() {
      if (s != nullptr) s->setBeforeWait(nullptr);
    }
  } unhook{waits};

  for (size_t index = 0;; ++index) {
    if (lanes && lanes->failed()) return lanes->finish(index, Error());
    betweenMembers = true;
    Result<std::optional<EntryHeader>> next = reader.nextMember();
    betweenMembers = false;
    if (!next) {
      Error e = reader.compression()
                    ? Error::fail(compressedInputText(*reader.compression(), archive))
                    : next.error();
      return lanes ? lanes->finish(index, std::move(e)) : e;
    }
    if (!*next) break;
    // A commit made while the header was awaited may have failed.
    if (lanes && lanes->failed()) return lanes->finish(index, Error());
    const EntryHeader& h = **next;
    copies.supplied = input.count();
    MemberPlan plan = planMember(h, x.cleanRoot);
    bool small = plan.action == MemberPlan::Action::kFile && h.size <= kSmallFileBytes &&
                 !reader.memberIsSparse();
    if (plan.action == MemberPlan::Action::kFile) {
      ++fileMembers;
      if (small) ++smallFileMembers;
    }
    if (!lanes && lanesWanted > 0 && workersWorthStarting(smallFileMembers, fileMembers)) {
      // Without a thread to be had, the lanes leave every member to this
      // thread, as on one CPU.
      lanes = std::make_unique<FileLanes>(maker, x.beneath, lanesWanted, held);
      if (place) lanes->setInputPlace(place->dev, place->ino, place->name);
      if (file.fd >= 0) lanes->setArchiveFile(file.fd, file.name);
    }
    if (!lanes) {
      if (Error e = makeMember(x, reader, index, h, plan, copy, nullptr, copies); e.failed()) {
        return e;
      }
      continue;
    }
    Error e;
    // Where the member's content starts: the reader has taken its header.
    int64_t offset = file.fd >= 0 ? file.start + static_cast<int64_t>(input.count()) : -1;
    FileLanes::Routing routing = lanes->route(plan, small, h.size);
    switch (routing.route()) {
      case Route::kLane:
        e = lanes->handOver(std::move(routing), index, reader, h, plan, offset);
        break;
      case Route::kDrainThenLane:
        e = lanes->drain();
        if (e.ok()) e = lanes->handOver(std::move(routing), index, reader, h, plan, offset);
        break;
      case Route::kInline:
        e = makeMember(x, reader, index, h, plan, copy, lanes.get(), copies);
        break;
      case Route::kDrainThenInline:
        e = lanes->drain();
        if (e.ok()) e = makeMember(x, reader, index, h, plan, copy, nullptr, copies);
        break;
    }
    if (e.failed()) return lanes->finish(index, std::move(e));
  }
  if (lanes) {
    if (Error e = lanes->finish(SIZE_MAX, Error()); e.failed()) return e;
  }
  return applyLaterModes(x);
}

}  // namespace

Error untarDir(const std::string& archive) {
  // More descriptors make room for more lanes, and for walks to hold more
  // of their way.
  raiseOpenFileLimit();
  UniqueFd opened;
  int fd = STDIN_FILENO;
  std::string inputName = "/dev/stdin";
  if (archive != "-") {
    if (!hasTarSuffix(archive)) return Error::fail(std::string(kInvalidTarName));
    opened.reset(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) return sysError("open", archive, errno);
    fd = opened.get();
    inputName = archive;
  }
  FdInputStream file(fd, inputName);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("stat", inputName, errno);
  // A regular file is read ahead; a pipe is read as the reader asks, so
  // nothing past the archive's end leaves it.
  std::optional<BufferedInputStream> buffered;
  ArchiveFile byOffset;
  if (S_ISREG(st.st_mode)) {
    buffered.emplace(file);
    off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start >= 0) byOffset = ArchiveFile{fd, inputName, static_cast<int64_t>(start)};
  }
  CountedInput counted(buffered ? static_cast<InputStream&>(*buffered) : file);
  ArchiveReader reader(counted);
  Extraction x;
  Result<std::string> root = extractionRoot();
  if (!root) return root.error();
  x.cleanRoot = cleanPath(*root);
  x.beneath = !atFileSystemRoot();
  x.inputKnown = true;
  x.inputDev = st.st_dev;
  x.inputIno = st.st_ino;
  x.umask = ::umask(0);
  ::umask(x.umask);
  // Lanes beside the reading thread, when the process may use more CPUs and
  // descriptors, and the input's place is known. Whatever the limit leaves
  // over is shared out between the walks of all threads, so that no thread
  // runs out where a run alone would not.
  bool placeKnown = false;
  std::optional<InputPlace> place = inputPlace(fd, st, &placeKnown);
  const int reserve = descriptorsOpen(4) + kReadingDescriptors + kWalkDescriptors;
  constexpr int kEach = kLaneDescriptors + kWalkDescriptors;
  int most = byOffset.fd >= 0 ? kMostLanes : kMostLanesCopying;
  int lanes = placeKnown ? workersForDescriptors(workerCount(most), reserve, kEach) : 0;
  // Half of what the limit leaves beyond those is for directories held
  // open for replacements, the rest for the walks.
  int held = std::clamp(descriptorsLeft(reserve + lanes * kEach) / 2, 0, kMostHeldDirectories);
  setWalkDescriptors(static_cast<size_t>(kWalkDescriptors) +
                     static_cast<size_t>(spareDescriptors(lanes, reserve + held, kEach)));
  // Replacements' temporaries go when a stop comes.
  installStopHandlers();
  Error e = extractMembers(x, reader, counted, S_ISREG(st.st_mode) ? nullptr : &file, archive,
                           lanes, held, place, byOffset);
  // The input's offset is left where the reader stopped, as if nothing had
  // been read ahead: a caller that shares it reads on from there.
  if (buffered && buffered->readAhead() > 0) {
    (void)::lseek(fd, -static_cast<off_t>(buffered->readAhead()), SEEK_CUR);
  }
  return e;
}

}  // namespace cairn
