// Archive extraction: the members of an archive beneath the working
// directory.
#pragma once

#include <string>

#include "tar/extract_plan.h"
#include "util/error.h"

namespace cairn {

// Recreates the members of `archive` ("-": standard input) beneath the
// working directory. Returns the run's first failure in archive order.
Error untarDir(const std::string& archive);

}  // namespace cairn
