// The names of temporaries: the archive's, beside its final name, and
// extraction's, beside an entry it replaces.
#pragma once

#include <string>
#include <string_view>

namespace cairn {

// A fresh name for a temporary: '.', `stem` (cut so the whole fits a
// directory entry, NAME_MAX bytes), '.' and twelve random hex digits, so
// one left by a crash is hidden and still says whose it is, and no one can
// take the names it will try ahead of it. Each call draws new digits, for a
// name found taken to be tried again.
std::string temporaryName(std::string_view stem);

}  // namespace cairn
