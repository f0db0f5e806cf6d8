// What creation and extraction share: the archive-name test, the copy
// buffer size, and the helpers through which every failure ends the run.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "util/diag.h"
#include "util/error.h"

namespace cairn {

inline constexpr std::string_view kInvalidTarName = "Please provide a valid tar filename";

// File content is copied through one buffer of this size, however large
// the file, when archiving and when extracting.
inline constexpr size_t kCopyChunk = 32768;

// True when the last three bytes of `name` are "tar".
inline bool hasTarSuffix(std::string_view name) { return name.ends_with("tar"); }

// Ends the process with the diagnostic of `e`, which must be a failure.
[[noreturn]] inline void failRun(const Error& e) { fatal(e.text()); }

// Ends the process with a diagnostic when `e` is set; otherwise returns.
inline void checkError(const Error& e) {
  if (e.failed()) failRun(e);
}

// The value of `r`, or the end of the process with its diagnostic.
template <typename T>
T checked(Result<T> r) {
  if (!r) failRun(r.error());
  return std::move(*r);
}

}  // namespace cairn
