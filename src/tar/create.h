// Archive creation internals, exposed for tests.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "archive/entry.h"

namespace cairn {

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
