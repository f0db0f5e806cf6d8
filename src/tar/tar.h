// The tool's operations and the one helper through which they fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace cairn {

inline constexpr std::string_view kInvalidTarName = "Please provide a valid tar filename";

// File content is copied through one buffer of this size, however large
// the file, when archiving and when extracting.
inline constexpr size_t kCopyChunk = 32768;

// Ends the process with a diagnostic when `e` is set; otherwise returns.
inline void checkError(const Error& e);

// True when the last three bytes of `name` are "tar".
inline bool hasTarSuffix(std::string_view name) { return name.ends_with("tar"); }

// Writes the tree at `source` into a new archive named `archive`. Returns
// only on success; every failure ends the process.
void tarDir(const std::string& archive, const std::string& source);

// Recreates the members of `archive` ("-": standard input) beneath the
// working directory. Returns only on success.
void untarDir(const std::string& archive);

}  // namespace cairn

#include "util/diag.h"

inline void cairn::checkError(const Error& e) {
  if (e.failed()) fatal(e.text());
}
