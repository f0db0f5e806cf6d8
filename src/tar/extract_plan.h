// Extraction's pure decisions: what happens to one member, what is done
// with an entry already at its name, and which thread makes it. No system
// call is made here, so each is tested by a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/entry.h"

namespace cairn {

// What extraction does with one member: the decision alone, no system call.
struct MemberPlan {
  // kLink: a hard or symbolic link member, which never changes an entry
  // already at its name.
  enum class Action { kRefuse, kDirectory, kFile, kLink };
  Action action = Action::kRefuse;
  // kRefuse: the whole message of the diagnostic.
  std::string refusal;
  // The cleaned text ROOT/NAME: what the containment test and messages use.
  std::string target;
  // The same place relative to the working directory, which is the root:
  // "." for the root itself. Every system call goes by this path.
  std::string openPath;
  // kDirectory: the recorded bits (permission, set-id and sticky); kFile
  // and kLink: the permission a new file is created with, 0666 & recorded.
  uint32_t perm = 0;
  // kDirectory: the mode a new directory is made with. When the recorded
  // bits deny the owner write or search (`later`), the owner keeps both
  // until the last member is out, and `perm` is applied then.
  uint32_t makePerm = 0;
  bool later = false;
  // kLink, a hard link whose target lies beneath the root (not the root
  // itself): that target relative to the working directory, and as shown.
  std::string linkOpenPath;
  std::string linkTarget;
};

// The plan for member `h` under the extraction root `cleanRoot` (already
// cleaned). Refused: a name holding a NUL byte, a target that is not the
// root or beneath it, and a GNU multi-volume continuation ('M').
MemberPlan planMember(const EntryHeader& h, std::string_view cleanRoot);

// "refusing archive member NAME: WHY".
std::string refusalText(std::string_view name, std::string_view why);

// What a file member does with what is already at its name, given by its
// status taken without following a link.
enum class ExistingAction {
  kRefuseInput,  // it is the archive being read
  kIsDirectory,  // fails: a file cannot replace a directory
  kRewrite,      // a regular file of one name: where it may be written, its new
                 // content keeps its owner and permission bits
  kReplace,      // anything else: replaced by a file made afresh
};
ExistingAction decideExisting(uint32_t mode, uint64_t links, bool isInput);

// The mode for a directory this run made once a member records `perm` for
// it: the bits mkdir keeps (permission and sticky) less `umask`, with the
// set-group-id bit the directory has (`current`) left as it is.
uint32_t madeDirectoryMode(uint32_t perm, uint32_t umask, uint32_t current);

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

// Which thread makes a member, once lanes run beside the reading thread.
enum class Route {
  kLane,  // a lane makes it: a file from its content, or a new directory
  // The record of places in flight, or of replacements waiting, is at its
  // bound: the lanes are waited for, then a lane makes it.
  kDrainThenLane,
  kInline,           // the reading thread makes it now, beside the lanes
  kDrainThenInline,  // the reading thread makes it once the lanes are idle
};

// What routing a member looks at.
struct RouteFacts {
  MemberPlan::Action action = MemberPlan::Action::kRefuse;
  // A regular, not sparse file within the per-file bound of buffering.
  bool small = false;
  // Its directory was reached without passing a symbolic link, so the
  // place of its name is known; false for the root's own directory members.
  bool placeKnown = false;
  // A file at that place, or a directory, is in flight.
  bool placeBusy = false;
  // That place is where the archive being read lies.
  bool inputPlace = false;
  // The buffered bytes, with its own, would pass their bound: handing it
  // over would wait for the lanes to make files first.
  bool lanesFull = false;
  // The record of places in flight, with the replacements waiting to be
  // committed, is at its bound.
  bool placesFull = false;
  // The last file at that place was made by the reading thread, once the
  // one in flight there was done: a name met again and again (an archive
  // appended to, or one name many times) stays on one thread.
  bool placeMadeHere = false;
  // A directory: nothing is at its place yet, and the record of places in
  // flight has room for it.
  bool newDirectory = false;
};

// Files and directories at places nothing is in flight are made beside the
// lanes: a file goes to a lane unless the lanes are full, when the reading
// thread makes it itself rather than wait; a directory not there yet goes
// to a lane, one already there is made here. A file at a place in flight
// waits for it and is made by the reading thread, as are the files at that
// place after it. Everything else (links, large or
// sparse files, refusals, members at unknown places) waits for the work in
// flight: it may depend on it, and a failure must come in archive order.
Route routeMember(const RouteFacts& f);

}  // namespace cairn
