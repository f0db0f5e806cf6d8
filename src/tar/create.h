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

// The member name of a walk path: the path less its leading '/' bytes.
std::string memberName(std::string_view walkPath);

// Header values of an entry from its status (name, link target and device
// numbers are the caller's to set).
EntryHeader headerFromStat(const struct stat& st);

// True when cleaning the text of paths beneath `top` cannot change which
// file they reach, so the walk may open entries relative to the directory
// handle: no ".." element follows another element that may be a link.
bool cleaningKeepsMeaning(std::string_view top);

}  // namespace cairn
