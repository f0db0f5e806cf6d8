// Archive creation: a directory tree into a new archive.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "archive/entry.h"

namespace cairn {

// Writes the tree at `source` into a new archive named `archive`. Returns
// only on success; every failure ends the process.
void tarDir(const std::string& archive, const std::string& source);

// The walk path of the entry `name` listed in the directory at walk path
// `parent`, the path that texts name and member names come from.
std::string childWalkPath(std::string_view parent, std::string_view name, bool directory);

// The member name of a walk path: the path less its leading '/' bytes and
// leading ".." elements (with any "." elements among them), so that no
// member name climbs out of the directory it is extracted into.
std::string memberName(std::string_view walkPath);

// Header values of an entry from its status (name, link target and device
// numbers are the caller's to set).
EntryHeader headerFromStat(const struct stat& st);

// How the walk takes an entry's status when its turn comes.
enum class EntryStep {
  kOpenDirectory,  // open it as a directory, not following a link
  kOpenFile,       // open it without following, blocking or taking a tty
  kTakeStatus,     // take its status without following a link, then decide
  kHeaderOnly,     // the status taken is the whole member (link, device, FIFO)
};

// The first step for an entry of the listed type (a DT_* value). Only what
// is safe to open is opened at once: regular files, and sockets, whose open
// fails with the reason the run reports for them.
EntryStep firstStep(unsigned char listedType);

// The next step after the status `mode` was taken without following links.
EntryStep stepForStatus(mode_t mode);

}  // namespace cairn
