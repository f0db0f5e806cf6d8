// Archive extraction: the members of an archive beneath the working
// directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/entry.h"

namespace cairn {

// Recreates the members of `archive` ("-": standard input) beneath the
// working directory. Returns only on success; every failure ends the
// process.
void untarDir(const std::string& archive);

// What extraction does with one member: the decision alone, no system call.
struct MemberPlan {
  enum class Action { kRefuse, kDirectory, kFile };
  Action action = Action::kRefuse;
  // kRefuse: the whole message of the diagnostic.
  std::string refusal;
  // The cleaned text ROOT/NAME: what the containment test and messages use.
  std::string target;
  // The same place relative to the working directory, which is the root:
  // "." for the root itself.
  std::string openPath;
  // kDirectory: the mode bits to make it with (permission, set-id and
  // sticky bits); kFile: the permission to create it with.
  uint32_t perm = 0;
};

// The plan for member `h` under the extraction root `cleanRoot` (already
// cleaned). Refused: a name holding a NUL byte, and a target that is not the
// root or beneath it.
MemberPlan planMember(const EntryHeader& h, std::string_view cleanRoot);

// True when the cleaned `target` is the cleaned `root` or lies beneath it.
bool isWithinRoot(std::string_view root, std::string_view target);

// The same test for paths already cleaned.
bool isWithinCleanRoot(std::string_view cleanRoot, std::string_view cleanTarget);

// How a hole in a sparse member is written after a seek over it failed with
// `seekErrno`: 0 when the target cannot seek and the hole's zeros are to be
// written instead, else the error number to fail with. A file refuses a
// seek beyond the largest file it can hold; writing zeros would only fill
// the disk before failing the same way, so that is "file too large" at once.
int holeSeekFailure(int seekErrno);

}  // namespace cairn
