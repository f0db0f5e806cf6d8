// Archive extraction internals, exposed for tests.
#pragma once

#include <string>
#include <string_view>

namespace cairn {

// True when the cleaned `target` is the cleaned `root` or lies beneath it.
bool isWithinRoot(std::string_view root, std::string_view target);

// The same test for paths already cleaned.
bool isWithinCleanRoot(std::string_view cleanRoot, std::string_view cleanTarget);

}  // namespace cairn
