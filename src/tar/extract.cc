#include "tar/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/reader.h"
#include "tar/tar.h"
#include "util/path.h"
#include "util/stream.h"

namespace cairn {
namespace {

// Makes `path` with mode `perm`, and first its missing parents. A name that
// is a directory by now, whoever made it, counts as made.
Error makeDirectory(const std::string& path, mode_t perm) {
  if (::mkdir(path.c_str(), perm) == 0) return Error();
  int err = errno;
  if (err == ENOENT) {
    // A parent is missing: make it, then try again.
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      Error e = makeDirectory(path.substr(0, slash), perm);
      if (e.failed()) return e;
      if (::mkdir(path.c_str(), perm) == 0) return Error();
      err = errno;
    }
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
  if (err == ENOTDIR) {
    // Name the ancestor that is in the way, not the directory asked for.
    std::string p = path;
    for (size_t slash; (slash = p.find_last_of('/')) != std::string::npos && slash > 0;) {
      p.resize(slash);
      if (::stat(p.c_str(), &st) == 0) return sysError("mkdir", p, ENOTDIR);
    }
  }
  return sysError("mkdir", path, err);
}

void extractDirectory(const std::string& target, const FileMode& fm) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;  // existing directories keep their mode
    checkError(sysError("mkdir", target, ENOTDIR));
  }
  mode_t perm = fm.perm | (fm.setuid ? S_ISUID : 0) | (fm.setgid ? S_ISGID : 0) |
                (fm.sticky ? S_ISVTX : 0);
  checkError(makeDirectory(target, perm));
}

// `openPath` reaches the same file as `target`, which texts name.
void extractFile(ArchiveReader& reader, const std::string& target, const char* openPath,
                 uint8_t* buf) {
  int fd = ::open(openPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) checkError(sysError("open", target, errno));
  FdOutputStream out(fd, target);
  bool endsInHole = false;
  bool seekable = true;
  for (;;) {
    Result<ArchiveReader::Piece> piece = reader.readContent(MutableBytes(buf, kCopyChunk));
    if (!piece) checkError(piece.error());
    if (piece->size == 0) break;
    if (!piece->hole) {
      checkError(out.write(Bytes(buf, static_cast<size_t>(piece->size))));
      endsInHole = false;
      continue;
    }
    // A hole: move past it so the file stays sparse, or write its zeros
    // where the target cannot seek.
    if (seekable && ::lseek(fd, static_cast<off_t>(piece->size), SEEK_CUR) >= 0) {
      endsInHole = true;
      continue;
    }
    // A file that can seek refuses an offset beyond the largest file it
    // can hold. Writing the zeros instead would fill the disk before
    // failing the same way, so fail now.
    if (seekable && errno != ESPIPE) {
      checkError(sysError("write", target, errno == EINVAL || errno == EOVERFLOW ? EFBIG : errno));
    }
    seekable = false;
    std::memset(buf, 0, kCopyChunk);
    for (int64_t left = piece->size; left > 0;) {
      size_t n = left < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(left) : kCopyChunk;
      checkError(out.write(Bytes(buf, n)));
      left -= static_cast<int64_t>(n);
    }
  }
  if (endsInHole) {
    // The final length is not reached by a seek alone.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) checkError(sysError("write", target, errno));
  }
  // The data may not be on disk until close succeeds.
  if (::close(fd) != 0) checkError(sysError("close", target, errno));
}

std::string extractionRoot() {
  struct stat dot;
  if (::stat(".", &dot) != 0) checkError(sysError("stat", ".", errno));
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return pwd;
    }
  }
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) checkError(sysError("getwd", errno));
  return buf;
}

}  // namespace

bool isWithinCleanRoot(std::string_view r, std::string_view t) {
  if (r == "/") return t.front() == '/';
  return t == r || (t.size() > r.size() && t.starts_with(r) && t[r.size()] == '/');
}

bool isWithinRoot(std::string_view root, std::string_view target) {
  return isWithinCleanRoot(cleanPath(root), cleanPath(target));
}

void untarDir(const std::string& archive) {
  int fd = STDIN_FILENO;
  std::string inputName = "/dev/stdin";
  bool opened = false;
  if (archive != "-") {
    if (!hasTarSuffix(archive)) fatal(kInvalidTarName);
    fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) checkError(sysError("open", archive, errno));
    inputName = archive;
    opened = true;
  }
  FdInputStream in(fd, inputName);
  ArchiveReader reader(in);
  const std::string root = extractionRoot();
  const std::string cleanRoot = cleanPath(root);
  auto buf = std::make_unique<uint8_t[]>(kCopyChunk);

  for (;;) {
    Result<std::optional<EntryHeader>> next = reader.nextMember();
    if (!next) checkError(next.error());
    if (!next->has_value()) break;
    const EntryHeader& h = **next;

    // The system would act on a name cut at a NUL, not the one checked.
    if (h.name.find('\0') != std::string::npos) {
      fatal("refusing archive member " + h.name + ": its name holds a NUL byte");
    }
    std::string target = joinPath({root, h.name});
    if (!isWithinCleanRoot(cleanRoot, target)) {
      fatal("refusing archive member " + h.name + ": it leaves the extraction directory");
    }
    FileMode fm = memberFileMode(h);
    if (fm.directory) {
      extractDirectory(target, fm);
    } else {
      // The root is the working directory, so a file beneath it opens by
      // its shorter relative path: fewer components for the kernel to walk.
      const char* openPath = target.c_str();
      if (target.size() > cleanRoot.size()) {
        openPath += cleanRoot == "/" ? 1 : cleanRoot.size() + 1;
      }
      extractFile(reader, target, openPath, buf.get());
    }
  }
  if (opened) ::close(fd);
}

}  // namespace cairn
