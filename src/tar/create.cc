#include "tar/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "archive/writer.h"
#include "tar/tar.h"
#include "util/diag.h"
#include "util/error.h"
#include "util/path.h"
#include "util/stream.h"

namespace cairn {
namespace {

constexpr size_t kListBuffer = 4096;

// What the walk shares across its levels.
struct Walk {
  ArchiveWriter* writer;
  BufferedOutputStream* archiveBuffer;
  dev_t archiveDev = 0;
  ino_t archiveIno = 0;
  bool openRelative = true;  // see cleaningKeepsMeaning
  uint8_t copyBuf[kCopyChunk];
  // getdents64 places 8-aligned records; reading them needs an aligned buffer.
  alignas(struct dirent64) uint8_t listBuf[kListBuffer];
};

// The status of one listed entry, taken when the directory is listed.
struct Listed {
  std::string name;
  struct stat st;
};

// Runs on the way out after a failure: a failure of this flush cannot be
// reported, since the run prints the diagnostic of the first one.
void flushArchive(void* buffer) { (void)static_cast<BufferedOutputStream*>(buffer)->flush(); }

// Lists the directory open at `fd` in one pass, taking each entry's status
// without following links. Entries that vanish before their status is taken
// are left out.
std::vector<Listed> listDirectory(Walk& w, int fd, const std::string& path) {
  std::vector<Listed> entries;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, w.listBuf, kListBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      failRun(sysError("readdirent", errno));
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(w.listBuf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      Listed e{std::string(name), {}};
      if (::fstatat(fd, d->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        failRun(sysError("lstat", childWalkPath(path, e.name, false), errno));
      }
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

std::string readLinkTarget(int dirFd, const Listed& e, const std::string& path) {
  std::string target(e.st.st_size > 0 ? static_cast<size_t>(e.st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, e.name.c_str(), target.data(), target.size());
    if (n < 0) failRun(sysError("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // the link grew since its status
  }
}

void copyContent(Walk& w, int fd, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, w.copyBuf, kCopyChunk);
    if (n < 0 && errno == EINTR) continue;
    int readErrno = errno;
    if (n > 0) checkError(w.writer->writeContent(Bytes(w.copyBuf, static_cast<size_t>(n))).error);
    if (n < 0) failRun(sysError("read", path, readErrno));
    if (n == 0) return;
  }
}

void walkTar(Walk& w, const std::string& path, int parentFd, const char* nameInParent);

// One non-directory entry: its header and, for files, its content.
void archiveEntry(Walk& w, int dirFd, const Listed& e, const std::string& path) {
  EntryHeader h = headerFromStat(e.st);
  h.name = memberName(path);
  switch (e.st.st_mode & S_IFMT) {
    case S_IFLNK:
      h.linkname = readLinkTarget(dirFd, e, path);
      checkError(w.writer->beginMember(h));
      return;
    case S_IFCHR:
    case S_IFBLK:
      h.devmajor = major(e.st.st_rdev);
      h.devminor = minor(e.st.st_rdev);
      checkError(w.writer->beginMember(h));
      return;
    case S_IFIFO:
      // Opening a pipe would wait for a writer; its header is all there is.
      checkError(w.writer->beginMember(h));
      return;
    default:
      break;
  }
  int fd = ::openat(dirFd, e.name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failRun(sysError("open", path, errno));
  checkError(w.writer->beginMember(h));
  if (e.st.st_dev == w.archiveDev && e.st.st_ino == w.archiveIno) {
    // The archive itself: let the copy see every byte written so far, so it
    // meets the growth since the listing just as it would unbuffered.
    checkError(w.archiveBuffer->flush());
  }
  copyContent(w, fd, path);
  ::close(fd);
}

void walkTar(Walk& w, const std::string& path, int parentFd, const char* nameInParent) {
  int fd = parentFd >= 0 ? ::openat(parentFd, nameInParent, O_RDONLY | O_CLOEXEC)
                         : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failRun(sysError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) failRun(sysError("stat", path, errno));
  EntryHeader h = headerFromStat(st);
  h.name = memberName(path);
  checkError(w.writer->beginMember(h));

  std::vector<Listed> entries = listDirectory(w, fd, path);
  for (const Listed& e : entries) {
    bool directory = S_ISDIR(e.st.st_mode);
    std::string sub = childWalkPath(path, e.name, directory);
    if (directory) {
      walkTar(w, sub, w.openRelative ? fd : -1, e.name.c_str());
    } else {
      archiveEntry(w, fd, e, sub);
    }
  }
  ::close(fd);
}

}  // namespace

// Directories and files are named differently on purpose, and the names
// show it: a directory's path is joined and cleaned, so "./data" walks as
// "data/sub", while a file's is the parent's path, '/' and its name with
// nothing cleaned, so "data/" gives "data//f". Archives made so far carry
// exactly these names, and the tools that compare them rely on it.
std::string childWalkPath(std::string_view parent, std::string_view name, bool directory) {
  if (directory) return joinPath({parent, name});
  std::string path(parent);
  path.push_back('/');
  path.append(name);
  return path;
}

std::string memberName(std::string_view walkPath) {
  size_t skip = walkPath.find_first_not_of('/');
  if (skip == std::string_view::npos) return "";
  return std::string(walkPath.substr(skip));
}

EntryHeader headerFromStat(const struct stat& st) {
  EntryHeader h;
  int64_t type = kModeRegular;
  h.typeflag = kTypeRegular;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      type = kModeDirectory;
      h.typeflag = kTypeDirectory;
      break;
    case S_IFLNK:
      type = kModeSymlink;
      h.typeflag = kTypeSymlink;
      break;
    case S_IFCHR:
      type = kModeCharDevice;
      h.typeflag = kTypeCharDevice;
      break;
    case S_IFBLK:
      type = kModeBlockDevice;
      h.typeflag = kTypeBlockDevice;
      break;
    case S_IFIFO:
      type = kModeFifo;
      h.typeflag = kTypeFifo;
      break;
    case S_IFSOCK:
      type = kModeSocket;
      h.typeflag = '\0';
      break;
    default:
      break;
  }
  h.mode = (st.st_mode & 07777) | type;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.size = type == kModeRegular ? st.st_size : 0;
  h.mtime = TimePoint{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)};
  h.atime = TimePoint{st.st_atim.tv_sec, static_cast<int32_t>(st.st_atim.tv_nsec)};
  h.ctime = TimePoint{st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec)};
  return h;
}

bool cleaningKeepsMeaning(std::string_view top) {
  bool sawElement = false;
  size_t i = 0;
  while (i < top.size()) {
    size_t end = top.find('/', i);
    if (end == std::string_view::npos) end = top.size();
    std::string_view elem = top.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (sawElement) return false;
    } else {
      sawElement = true;
    }
  }
  return true;
}

void tarDir(const std::string& archive, const std::string& source) {
  if (!hasTarSuffix(archive)) fatal(kInvalidTarName);
  int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) failRun(sysError("open", archive, errno));

  FdOutputStream file(fd, archive);
  auto buffered = std::make_unique<BufferedOutputStream>(file);
  setBeforeExit(flushArchive, buffered.get());
  ArchiveWriter writer(*buffered);

  auto walk = std::make_unique<Walk>();
  walk->writer = &writer;
  walk->archiveBuffer = buffered.get();
  walk->openRelative = cleaningKeepsMeaning(source);
  struct stat st;
  if (::fstat(fd, &st) != 0) failRun(sysError("stat", archive, errno));
  walk->archiveDev = st.st_dev;
  walk->archiveIno = st.st_ino;

  walkTar(*walk, source, -1, nullptr);

  checkError(writer.finishArchive());
  checkError(buffered->flush());
  setBeforeExit(nullptr, nullptr);
  if (::close(fd) != 0) failRun(sysError("close", archive, errno));
}

}  // namespace cairn
