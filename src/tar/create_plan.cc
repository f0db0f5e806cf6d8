#include "tar/create_plan.h"

#include <dirent.h>

namespace cairn {

namespace {

// `parent`/`name` with runs of '/' made one and "." elements dropped, but
// ".." elements kept: the kernel resolves them through links, which text
// cannot, so the path shown is the one the walk took.
std::string tidyJoin(std::string_view parent, std::string_view name) {
  std::string joined(parent);
  joined.push_back('/');
  joined.append(name);
  std::string out;
  out.reserve(joined.size());
  if (joined.front() == '/') out.push_back('/');
  for (size_t i = 0; i < joined.size();) {
    size_t end = joined.find('/', i);
    if (end == std::string::npos) end = joined.size();
    std::string_view elem = std::string_view(joined).substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) out.assign(1, '.');  // not = ".": a false -Wrestrict in g++ 12
  return out;
}

}  // namespace

// Directories and files are named differently on purpose, and the names
// show it: a directory's path is joined and tidied, so "./data" walks as
// "data/sub", while a file's is the parent's path, '/' and its name with
// nothing tidied, so "data/" gives "data//f". Archives made so far carry
// exactly these names, and the tools that compare them rely on it. Neither
// resolves "..": memberName cuts the names at the last one, for both alike.
std::string childWalkPath(std::string_view parent, std::string_view name, bool directory) {
  if (directory) return tidyJoin(parent, name);
  std::string path(parent);
  path.push_back('/');
  path.append(name);
  return path;
}

namespace {

// Where a walk path's last ".." element ends, or 0.
size_t pastLastDotDot(std::string_view walkPath) {
  size_t cut = 0;
  for (size_t i = 0; i <= walkPath.size();) {
    size_t end = walkPath.find('/', i);
    if (end == std::string_view::npos) end = walkPath.size();
    if (walkPath.substr(i, end - i) == "..") cut = end;
    i = end + 1;
  }
  return cut;
}

}  // namespace

std::string memberName(std::string_view walkPath) {
  // Everything up to and including the last ".." element goes, as GNU tar
  // drops it, so no member climbs out of where it is extracted and files and
  // directories beneath one source agree; then the leading '/' bytes. What
  // that leaves empty ("..", "a/..", "/") can only be the top directory,
  // since every entry below it adds its own name: it is named ".", as the
  // source "." is, for readers that refuse an empty name.
  walkPath.remove_prefix(pastLastDotDot(walkPath));
  size_t skip = walkPath.find_first_not_of('/');
  if (skip == std::string_view::npos) return ".";
  return std::string(walkPath.substr(skip));
}

size_t childMemberStart(std::string_view dir) {
  size_t start = dir.find_first_not_of('/', pastLastDotDot(dir));
  // Nothing of `dir` is left: the name after its '/' is all there is.
  return start == std::string_view::npos ? dir.size() + 1 : start;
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

EntryStep firstStep(unsigned char listedType) {
  switch (listedType) {
    case DT_DIR:
      return EntryStep::kOpenDirectory;
    case DT_REG:
      return EntryStep::kOpenFile;
    default:  // links, devices, FIFOs, sockets, and file systems that do not say
      return EntryStep::kTakeStatus;
  }
}

EntryStep stepForStatus(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return EntryStep::kOpenDirectory;
    case S_IFLNK:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
      return EntryStep::kHeaderOnly;
    case S_IFSOCK:
      return EntryStep::kLeaveOut;
    default:  // regular files and unknown kinds
      return EntryStep::kOpenFile;
  }
}

bool sameEntry(const struct stat& ahead, const struct stat& now) {
  return ahead.st_dev == now.st_dev && ahead.st_ino == now.st_ino && ahead.st_mode == now.st_mode &&
         ahead.st_size == now.st_size && ahead.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         ahead.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         ahead.st_ctim.tv_sec == now.st_ctim.tv_sec && ahead.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

bool readAheadUsable(const struct timespec& ctime, const struct timespec& readAt,
                     const struct timespec& granularity) {
  // ctime + granularity < readAt, without overflow: both sums stay within
  // a second of readAt, which is now.
  if (ctime.tv_sec > readAt.tv_sec) return false;
  time_t sec = ctime.tv_sec + granularity.tv_sec;
  long nsec = ctime.tv_nsec + granularity.tv_nsec;
  if (nsec >= 1000000000L) {
    nsec -= 1000000000L;
    ++sec;
  }
  return sec < readAt.tv_sec || (sec == readAt.tv_sec && nsec < readAt.tv_nsec);
}

}  // namespace cairn
