#include "tar/extract_plan.h"

#include <sys/stat.h>

#include <cerrno>

#include "archive/reader.h"
#include "util/path.h"

namespace cairn {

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
  // Its bytes are only the end of a file: made alone, it would be wrong.
  if (h.typeflag == kTypeGnuMultiVolume) {
    plan.refusal = refusalText(h.name, "it continues a member from an earlier volume");
    return plan;
  }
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
  if (S_ISREG(mode) && links == 1) return ExistingAction::kRewrite;
  return ExistingAction::kReplace;
}

uint32_t madeDirectoryMode(uint32_t perm, uint32_t umask, uint32_t current) {
  return (perm & 01777 & ~umask) | (current & S_ISGID);
}

int holeSeekFailure(int seekErrno) {
  if (seekErrno == ESPIPE) return 0;
  return seekErrno == EINVAL || seekErrno == EOVERFLOW ? EFBIG : seekErrno;
}

Route routeMember(const RouteFacts& f) {
  using Action = MemberPlan::Action;
  if (f.action == Action::kFile && f.small && f.placeKnown && !f.inputPlace) {
    if (f.placeBusy) return Route::kDrainThenInline;
    if (f.placesFull) return f.placeMadeHere ? Route::kDrainThenInline : Route::kDrainThenLane;
    if (f.placeMadeHere) return Route::kInline;
    return f.lanesFull ? Route::kInline : Route::kLane;
  }
  if (f.action == Action::kDirectory && f.placeKnown && !f.placeBusy) {
    return f.newDirectory ? Route::kLane : Route::kInline;
  }
  return Route::kDrainThenInline;
}

}  // namespace cairn
