// The name of the temporary the archive is written to beside its final
// name.
#pragma once

#include <string>

namespace cairn {

// A fresh name for a temporary beside the file `base`: '.', `base` (cut so
// the whole fits a directory entry, NAME_MAX bytes) and random letters, so
// one left by a crash is hidden and still says whose it is. Each call draws
// new letters, for a name found taken to be tried again.
std::string tempNameFor(const std::string& base);

}  // namespace cairn
