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
#include "util/diag.h"
#include "util/error.h"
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

void extractDirectory(const MemberPlan& plan) {
  struct stat st;
  if (::stat(plan.target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;  // existing directories keep their mode
    failRun(sysError("mkdir", plan.target, ENOTDIR));
  }
  checkError(makeDirectory(plan.target, plan.perm));
}

void extractFile(ArchiveReader& reader, const MemberPlan& plan, uint8_t* buf) {
  const std::string& target = plan.target;
  int fd = ::open(plan.openPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, plan.perm);
  if (fd < 0) failRun(sysError("open", target, errno));
  FdOutputStream out(fd, target);
  bool endsInHole = false;
  bool seekable = true;
  for (;;) {
    ArchiveReader::Piece piece = checked(reader.readContent(MutableBytes(buf, kCopyChunk)));
    if (piece.size == 0) break;
    if (!piece.hole) {
      checkError(out.write(Bytes(buf, static_cast<size_t>(piece.size))));
      endsInHole = false;
      continue;
    }
    // A hole: move past it so the file stays sparse, or write its zeros
    // where the target cannot seek.
    if (seekable) {
      if (::lseek(fd, static_cast<off_t>(piece.size), SEEK_CUR) >= 0) {
        endsInHole = true;
        continue;
      }
      if (int err = holeSeekFailure(errno); err != 0) failRun(sysError("write", target, err));
      seekable = false;
    }
    std::memset(buf, 0, kCopyChunk);
    for (int64_t left = piece.size; left > 0;) {
      size_t n = left < static_cast<int64_t>(kCopyChunk) ? static_cast<size_t>(left) : kCopyChunk;
      checkError(out.write(Bytes(buf, n)));
      left -= static_cast<int64_t>(n);
    }
  }
  if (endsInHole) {
    // The final length is not reached by a seek alone.
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) failRun(sysError("write", target, errno));
  }
  // Some file systems report a deferred write error only here.
  if (::close(fd) != 0) failRun(sysError("close", target, errno));
}

std::string extractionRoot() {
  struct stat dot;
  if (::stat(".", &dot) != 0) failRun(sysError("stat", ".", errno));
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return pwd;
    }
  }
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) failRun(sysError("getwd", errno));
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

MemberPlan planMember(const EntryHeader& h, std::string_view cleanRoot) {
  MemberPlan plan;
  // The system would act on a name cut at a NUL, not the one checked.
  if (h.name.find('\0') != std::string::npos) {
    plan.refusal = "refusing archive member " + h.name + ": its name holds a NUL byte";
    return plan;
  }
  plan.target = joinPath({cleanRoot, h.name});
  if (!isWithinCleanRoot(cleanRoot, plan.target)) {
    plan.refusal = "refusing archive member " + h.name + ": it leaves the extraction directory";
    return plan;
  }
  // The root is the working directory, so the target opens by its path
  // relative to it: fewer components for the kernel to walk.
  if (plan.target.size() == cleanRoot.size()) {
    plan.openPath.assign(1, '.');  // assigning a literal trips a false -Wrestrict in g++ 12
  } else {
    plan.openPath = plan.target.substr(cleanRoot == "/" ? 1 : cleanRoot.size() + 1);
  }
  FileMode fm = memberFileMode(h);
  if (fm.directory) {
    plan.action = MemberPlan::Action::kDirectory;
    plan.perm = fm.perm;
  } else {
    plan.action = MemberPlan::Action::kFile;
    plan.perm = 0666;
  }
  return plan;
}

int holeSeekFailure(int seekErrno) {
  if (seekErrno == ESPIPE) return 0;
  return seekErrno == EINVAL || seekErrno == EOVERFLOW ? EFBIG : seekErrno;
}

void untarDir(const std::string& archive) {
  int fd = STDIN_FILENO;
  std::string inputName = "/dev/stdin";
  bool opened = false;
  if (archive != "-") {
    if (!hasTarSuffix(archive)) fatal(kInvalidTarName);
    fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) failRun(sysError("open", archive, errno));
    inputName = archive;
    opened = true;
  }
  FdInputStream in(fd, inputName);
  ArchiveReader reader(in);
  const std::string cleanRoot = cleanPath(extractionRoot());
  auto buf = std::make_unique<uint8_t[]>(kCopyChunk);

  for (;;) {
    std::optional<EntryHeader> h = checked(reader.nextMember());
    if (!h) break;
    MemberPlan plan = planMember(*h, cleanRoot);
    switch (plan.action) {
      case MemberPlan::Action::kRefuse:
        fatal(plan.refusal);
      case MemberPlan::Action::kDirectory:
        extractDirectory(plan);
        break;
      case MemberPlan::Action::kFile:
        extractFile(reader, plan, buf.get());
        break;
    }
  }
  if (opened) ::close(fd);
}

}  // namespace cairn
