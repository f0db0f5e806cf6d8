// Creation's pure decisions: what a walk path and a member are named, the
// header an entry's status gives, how an entry is looked at when its turn
// comes, and whether what was read ahead still shows the entry.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "archive/entry.h"

namespace cairn {

// The walk path of the entry `name` listed in the directory at walk path
// `parent`, the path that texts name and member names come from.
std::string childWalkPath(std::string_view parent, std::string_view name, bool directory);

// The member name of a walk path: the path less everything up to and
// including its last ".." element, then less its leading '/' bytes, so
// that no member name climbs out of the directory it is extracted into; "."
// where nothing is left.
std::string memberName(std::string_view walkPath);

// Where the member names of the entries listed in the directory at walk
// path `dir` begin in their walk paths, `dir` + "/" + name, below the top
// directory: a listed name is never ".." and holds no '/', so `dir` alone
// decides, and the walk names each entry without looking through its whole
// path again.
size_t childMemberStart(std::string_view dir);

// Header values of an entry from its status (name, link target and device
// numbers are the caller's to set).
EntryHeader headerFromStat(const struct stat& st);

// How the walk takes an entry's status when its turn comes.
enum class EntryStep {
  kOpenDirectory,  // open it as a directory, not following a link
  kOpenFile,       // open it without following, blocking or taking a tty
  kTakeStatus,     // take its status without following a link, then decide
  kHeaderOnly,     // the status taken is the whole member (link, device, FIFO)
  kLeaveOut,       // a socket: it holds no data and tar has no kind for it
};

// The first step for an entry of the listed type (a DT_* value). Only what
// is safe to open is opened at once: regular files.
EntryStep firstStep(unsigned char listedType);

// The next step after the status `mode` was taken without following links.
EntryStep stepForStatus(mode_t mode);

// True when the status `now`, taken at an entry's turn without following
// a link, shows the same entry as `ahead`, taken when it was read ahead:
// the same file (device and inode), size, modification and change time.
// Anything else is archived afresh, as if nothing had been read ahead.
bool sameEntry(const struct stat& ahead, const struct stat& now);

// Where a file system's times may be whole seconds: one second, and one
// more for the coarse clock's lag behind the clock a read time is taken on.
inline constexpr struct timespec kCoarseTimeGranularity = {2, 0};

// True when content read ahead from `readAt` on can stand for an entry
// whose change time, the same then and at its turn, is `ctime`, on a file
// system whose times are `granularity` apart: only when the change time
// lies before the read by more than that. A change closer to the read may
// have been followed by another, during or after it, that left the same
// time; such a file is read again at its turn.
bool readAheadUsable(const struct timespec& ctime, const struct timespec& readAt,
                     const struct timespec& granularity);

}  // namespace cairn
