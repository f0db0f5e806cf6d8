#include "tar/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "archive/reader.h"
#include "tar/beneath.h"
#include "tar/tar.h"
#include "util/diag.h"
#include "util/error.h"
#include "util/path.h"
#include "util/stream.h"

namespace cairn {
namespace {

constexpr std::string_view kLeadsOut =
    "a symbolic link on its way leads out of the extraction directory";

// A directory this run made. `laterPerm` is set when a member recorded
// bits that must wait for the last member; `path` says where it was made.
struct MadeDirectory {
  std::string path;
  std::optional<uint32_t> laterPerm;
};

// What one run knows besides the member at hand.
struct Extraction {
  std::string cleanRoot;
  // Resolution must stay beneath the working directory: false at "/",
  // where everything is beneath it and links are followed as they lead.
  bool beneath = true;
  // The input's identity, so no member overwrites the archive being read.
  bool inputKnown = false;
  dev_t inputDev = 0;
  ino_t inputIno = 0;
  mode_t umask = 0;
  std::map<std::pair<dev_t, ino_t>, MadeDirectory> made;
};

// `rel` (relative to the working directory) as messages show it.
std::string shownPath(const Extraction& x, std::string_view rel) {
  if (rel == ".") return x.cleanRoot;
  if (x.cleanRoot == "/") return "/" + std::string(rel);
  std::string s = x.cleanRoot;
  s += '/';
  s += rel;
  return s;
}

int openRel(const Extraction& x, const std::string& rel, int flags, mode_t mode = 0) {
  return openBeneath(AT_FDCWD, rel.c_str(), flags, mode, x.beneath);
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// The directory holding `rel`, opened beneath the root, and the last name.
struct Parent {
  int fd = AT_FDCWD;  // AT_FDCWD for a name directly in the root
  int err = 0;        // the error number when it could not be opened
  std::string dir;    // its path; empty for the root
  std::string base;
  ~Parent() { closeFd(fd); }
};

void openParent(const Extraction& x, const std::string& rel, Parent& p) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    p.base = rel;
    return;
  }
  p.dir = rel.substr(0, slash);
  p.base = rel.substr(slash + 1);
  int fd = openRel(x, p.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    p.fd = AT_FDCWD;
    p.err = -fd;
  } else {
    p.fd = fd;
  }
}

[[noreturn]] void refuse(std::string_view name, std::string_view why) {
  fatal(refusalText(name, why));
}

// "mkdir P: not a directory" for the nearest ancestor of `rel` (or `rel`
// itself) that exists: the one in the way.
Error notADirectory(const Extraction& x, const std::string& rel) {
  std::string p = rel;
  for (;;) {
    int fd = openRel(x, p, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return sysError("mkdir", shownPath(x, p), ENOTDIR);
    }
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return sysError("mkdir", shownPath(x, rel), ENOTDIR);
    p.resize(slash);
  }
}

// Makes the directory `rel` with `mode`, first its missing parents (0777;
// the umask applies). Returns what was made, or nullptr when a directory
// (or a link to one beneath the root) was there already.
Result<MadeDirectory*> makeDirectory(Extraction& x, std::string_view name, const std::string& rel,
                                     mode_t mode) {
  Parent p;
  openParent(x, rel, p);
  if (p.err == ENOENT) {
    Result<MadeDirectory*> up = makeDirectory(x, name, p.dir, 0777);
    if (!up) return up;
    p.err = 0;
    openParent(x, rel, p);
  }
  if (p.err == EXDEV) refuse(name, kLeadsOut);
  if (p.err == ENOTDIR) return failWith(notADirectory(x, p.dir));
  if (p.err != 0) return failWith(sysError("mkdir", shownPath(x, p.dir), p.err));
  if (::mkdirat(p.fd, p.base.c_str(), mode) == 0) {
    struct stat st;
    if (::fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failWith(sysError("lstat", shownPath(x, rel), errno));
    }
    return &x.made[{st.st_dev, st.st_ino}];
  }
  int err = errno;
  if (err != EEXIST) return failWith(sysError("mkdir", shownPath(x, rel), err));
  // Something is there: a directory will do, or a link to one beneath.
  int fd = openRel(x, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return nullptr;
  }
  if (fd == -EXDEV) refuse(name, kLeadsOut);
  return failWith(sysError("mkdir", shownPath(x, rel), fd == -ENOTDIR ? ENOTDIR : EEXIST));
}

void extractDirectory(Extraction& x, const EntryHeader& h, const MemberPlan& plan) {
  // Made afresh in the common case; what was there is looked at after.
  MadeDirectory* made = checked(makeDirectory(x, h.name, plan.openPath, plan.makePerm));
  if (made != nullptr) {
    if (plan.later) {
      made->path = plan.openPath;
      made->laterPerm = plan.perm;
    }
    return;
  }
  int fd = openRel(x, plan.openPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd == -EXDEV) refuse(h.name, kLeadsOut);
  if (fd < 0) failRun(sysError("mkdir", plan.target, -fd));
  // It exists. Only a directory this run made takes the recorded bits.
  struct stat st;
  if (::fstat(fd, &st) != 0) failRun(sysError("stat", plan.target, errno));
  auto it = x.made.find({st.st_dev, st.st_ino});
  if (it != x.made.end()) {
    if (plan.later) {
      it->second.path = plan.openPath;
      it->second.laterPerm = plan.perm;
    } else {
      it->second.laterPerm.reset();
      mode_t m = madeDirectoryMode(plan.perm, x.umask, st.st_mode);
      if (::fchmodat(fd, ".", m, 0) != 0) failRun(sysError("chmod", plan.target, errno));
    }
  }
  ::close(fd);
}

// After the last member: the recorded bits that deny the owner write or
// search, deepest directory first, so each is still reachable when its
// turn comes. A directory no longer at its place is not ours to change.
void applyLaterModes(const Extraction& x) {
  std::vector<std::pair<size_t, const std::pair<const std::pair<dev_t, ino_t>, MadeDirectory>*>>
      todo;
  for (const auto& entry : x.made) {
    if (!entry.second.laterPerm) continue;
    const std::string& p = entry.second.path;
    todo.emplace_back(static_cast<size_t>(std::count(p.begin(), p.end(), '/')), &entry);
  }
  std::stable_sort(todo.begin(), todo.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, entry] : todo) {
    const MadeDirectory& d = entry->second;
    int fd = openRel(x, d.path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == entry->first.first &&
        st.st_ino == entry->first.second) {
      mode_t m = madeDirectoryMode(*d.laterPerm, x.umask, st.st_mode);
      if (::fchmodat(fd, ".", m, 0) != 0) failRun(sysError("chmod", shownPath(x, d.path), errno));
    }
    ::close(fd);
  }
}

// A new file at the member's name: one openat2 when the name is free and
// its parents exist; missing parents are made and the create tried once
// more. Returns the descriptor or -errno (-EEXIST: the name is taken).
int createFile(Extraction& x, std::string_view name, const MemberPlan& plan) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openRel(x, plan.openPath, kCreate, plan.perm);
  if (fd != -ENOENT) return fd;
  size_t slash = plan.openPath.rfind('/');
  if (slash == std::string::npos) return fd;
  (void)checked(makeDirectory(x, name, plan.openPath.substr(0, slash), 0777));
  return openRel(x, plan.openPath, kCreate, plan.perm);
}

// A file member's descriptor where its name is taken: nothing is written
// through what is there. Returns only with a descriptor.
int openOverExisting(Extraction& x, std::string_view name, const MemberPlan& plan) {
  Parent p;
  openParent(x, plan.openPath, p);
  if (p.err == EXDEV) refuse(name, kLeadsOut);
  if (p.err != 0) failRun(sysError("open", plan.target, p.err));
  const char* base = p.base.c_str();
  struct stat st;
  if (::fstatat(p.fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    bool isInput = x.inputKnown && st.st_dev == x.inputDev && st.st_ino == x.inputIno;
    switch (decideExisting(st.st_mode, st.st_nlink, isInput)) {
      case ExistingAction::kRefuseInput:
        refuse(name, "it is the archive being read");
      case ExistingAction::kIsDirectory:
        failRun(sysError("open", plan.target, EISDIR));
      case ExistingAction::kTruncate: {
        // Never blocks or takes a terminal should something else be there
        // by now; what was opened is checked before anything is cut.
        int fd = ::openat(p.fd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
          struct stat now;
          if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
              decideExisting(now.st_mode, now.st_nlink, false) == ExistingAction::kTruncate) {
            if (::ftruncate(fd, 0) != 0) failRun(sysError("truncate", plan.target, errno));
            return fd;
          }
          ::close(fd);
        } else if (errno != EACCES && errno != EPERM && errno != ETXTBSY && errno != ELOOP &&
                   errno != ENXIO && errno != EWOULDBLOCK) {
          failRun(sysError("open", plan.target, errno));
        }
        break;  // not ours to write: replaced, so other names keep their content
      }
      case ExistingAction::kReplace:
        break;
    }
    if (::unlinkat(p.fd, base, 0) != 0 && errno != ENOENT) {
      failRun(sysError("unlink", plan.target, errno));
    }
  } else if (errno != ENOENT) {
    failRun(sysError("lstat", plan.target, errno));
  }
  int fd = ::openat(p.fd, base, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, plan.perm);
  if (fd < 0) failRun(sysError("open", plan.target, errno));
  return fd;
}

// Copies the member's content into `fd`, keeping holes, and closes it.
void fillFile(ArchiveReader& reader, int fd, const std::string& target, uint8_t* buf) {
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

void extractFile(Extraction& x, ArchiveReader& reader, const EntryHeader& h, const MemberPlan& plan,
                 uint8_t* buf) {
  int fd = createFile(x, h.name, plan);
  if (fd == -EEXIST) {
    fd = openOverExisting(x, h.name, plan);
  } else if (fd == -EXDEV) {
    refuse(h.name, kLeadsOut);
  } else if (fd < 0) {
    failRun(sysError("open", plan.target, -fd));
  }
  fillFile(reader, fd, plan.target, buf);
}

// The regular file a hard link names, opened for reading, or -1 when
// there is none: what is there is looked at before it is opened, and
// checked again once it is.
int openLinkSource(const Extraction& x, const std::string& rel, struct stat& st) {
  Parent p;
  openParent(x, rel, p);
  if (p.err != 0) return -1;
  if (::fstatat(p.fd, p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return -1;
  }
  int fd =
      ::openat(p.fd, p.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now;
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    ::close(fd);
    return -1;
  }
  st = now;
  return fd;
}

// A link member: the name is left alone when anything is there. Otherwise
// a hard link to a regular file beneath the root gets a copy of its
// content, and any other link the member's own content (normally none).
void extractLink(Extraction& x, ArchiveReader& reader, const EntryHeader& h, const MemberPlan& plan,
                 uint8_t* buf) {
  MemberPlan p = plan;
  int src = -1;
  struct stat st;
  if (!plan.linkOpenPath.empty()) {
    src = openLinkSource(x, plan.linkOpenPath, st);
    // The copy is no more open than the file it copies.
    if (src >= 0) p.perm &= static_cast<uint32_t>(st.st_mode) & 0777;
  }
  int fd = createFile(x, h.name, p);
  if (fd == -EEXIST) {
    closeFd(src);
    return;
  }
  if (fd == -EXDEV) refuse(h.name, kLeadsOut);
  if (fd < 0) failRun(sysError("open", plan.target, -fd));
  if (src < 0) {
    fillFile(reader, fd, plan.target, buf);
    return;
  }
  FdOutputStream out(fd, plan.target);
  for (;;) {
    ssize_t n = ::read(src, buf, kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      failRun(sysError("read", plan.linkTarget, errno));
    }
    if (n == 0) break;
    checkError(out.write(Bytes(buf, static_cast<size_t>(n))));
  }
  ::close(src);
  if (::close(fd) != 0) failRun(sysError("close", plan.target, errno));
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
  // A deep working directory needs more than the usual 4096 bytes.
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) failRun(sysError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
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

std::string refusalText(std::string_view name, std::string_view why) {
  std::string s = "refusing archive member ";
  s.append(name).append(": ").append(why);
  return s;
}

namespace {

// The path of the cleaned `target`, within `cleanRoot`, relative to it.
std::string relativeToRoot(std::string_view cleanRoot, std::string_view target) {
  // Assigning a literal trips a false -Wrestrict in g++ 12.
  if (target.size() == cleanRoot.size()) return std::string(1, '.');
  return std::string(target.substr(cleanRoot == "/" ? 1 : cleanRoot.size() + 1));
}

}  // namespace

MemberPlan planMember(const EntryHeader& h, std::string_view cleanRoot) {
  MemberPlan plan;
  // The system would act on a name cut at a NUL, not the one checked.
  if (h.name.find('\0') != std::string::npos) {
    plan.refusal = refusalText(h.name, "its name holds a NUL byte");
    return plan;
  }
  plan.target = joinPath({cleanRoot, h.name});
  if (!isWithinCleanRoot(cleanRoot, plan.target)) {
    plan.refusal = refusalText(h.name, "it leaves the extraction directory");
    return plan;
  }
  // The root is the working directory, so the target opens by its path
  // relative to it: fewer components for the kernel to walk, and none of
  // the root's own, which may have changed since.
  plan.openPath = relativeToRoot(cleanRoot, plan.target);
  FileMode fm = memberFileMode(h);
  if (fm.directory) {
    plan.action = MemberPlan::Action::kDirectory;
    plan.perm = fm.perm;
    // Without write and search the directory could not take its content.
    plan.later = (fm.perm & 0300) != 0300;
    plan.makePerm = plan.later ? fm.perm | 0700 : fm.perm;
    return plan;
  }
  plan.perm = 0666 & fm.perm;
  if (h.typeflag != kTypeHardLink && h.typeflag != kTypeSymlink) {
    plan.action = MemberPlan::Action::kFile;
    return plan;
  }
  plan.action = MemberPlan::Action::kLink;
  // A hard link names an earlier member, by its member name. One whose
  // target is not beneath the root (or is the root) has nothing to copy.
  if (h.typeflag == kTypeHardLink && h.linkname.find('\0') == std::string::npos) {
    std::string source = joinPath({cleanRoot, h.linkname});
    if (source.size() != cleanRoot.size() && isWithinCleanRoot(cleanRoot, source)) {
      plan.linkOpenPath = relativeToRoot(cleanRoot, source);
      plan.linkTarget = std::move(source);
    }
  }
  return plan;
}

ExistingAction decideExisting(uint32_t mode, uint64_t links, bool isInput) {
  if (isInput) return ExistingAction::kRefuseInput;
  if (S_ISDIR(mode)) return ExistingAction::kIsDirectory;
  if (S_ISREG(mode) && links == 1) return ExistingAction::kTruncate;
  return ExistingAction::kReplace;
}

uint32_t madeDirectoryMode(uint32_t perm, uint32_t umask, uint32_t current) {
  return (perm & 01777 & ~umask) | (current & S_ISGID);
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
  Extraction x;
  x.cleanRoot = cleanPath(extractionRoot());
  x.beneath = x.cleanRoot != "/";
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    x.inputKnown = true;
    x.inputDev = st.st_dev;
    x.inputIno = st.st_ino;
  }
  x.umask = ::umask(0);
  ::umask(x.umask);
  auto buf = std::make_unique<uint8_t[]>(kCopyChunk);

  for (;;) {
    std::optional<EntryHeader> h = checked(reader.nextMember());
    if (!h) break;
    MemberPlan plan = planMember(*h, x.cleanRoot);
    switch (plan.action) {
      case MemberPlan::Action::kRefuse:
        fatal(plan.refusal);
      case MemberPlan::Action::kDirectory:
        extractDirectory(x, *h, plan);
        break;
      case MemberPlan::Action::kFile:
        extractFile(x, reader, *h, plan, buf.get());
        break;
      case MemberPlan::Action::kLink:
        extractLink(x, reader, *h, plan, buf.get());
        break;
    }
  }
  applyLaterModes(x);
  if (opened) ::close(fd);
}

}  // namespace cairn
