// What creation and extraction share: the archive-name test, the copy
// buffer size and the flags of a file made new.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <string_view>

namespace cairn {

inline constexpr std::string_view kInvalidTarName = "Please provide a valid tar filename";

// File content is copied through one buffer of this size, however large
// the file, when archiving to an output that keeps no buffer of its own to
// read into, and by a thread beside extraction's lanes that has no memory
// for it.
inline constexpr size_t kCopyChunk = 32768;

// A file made new, never one already there: not through a link at its
// name, nor over an entry made meanwhile.
inline constexpr int kCreateNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// True when the last three bytes of `name` are "tar".
inline bool hasTarSuffix(std::string_view name) { return name.ends_with("tar"); }

}  // namespace cairn
