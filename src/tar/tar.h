// What creation and extraction share: the archive-name test and the copy
// buffer size.
#pragma once

#include <cstddef>
#include <string_view>

namespace cairn {

inline constexpr std::string_view kInvalidTarName = "Please provide a valid tar filename";

// File content is copied through one buffer of this size, however large
// the file, when archiving and when extracting.
inline constexpr size_t kCopyChunk = 32768;

// True when the last three bytes of `name` are "tar".
inline bool hasTarSuffix(std::string_view name) { return name.ends_with("tar"); }

}  // namespace cairn
