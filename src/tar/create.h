// Archive creation: a directory tree into a new archive.
#pragma once

#include <string>

#include "tar/create_plan.h"
#include "util/error.h"

namespace cairn {

// Writes the tree at `source` into a new archive named `archive`. Returns
// the run's first failure.
Error tarDir(const std::string& archive, const std::string& source);

}  // namespace cairn
