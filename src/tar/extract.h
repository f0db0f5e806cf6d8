// Archive extraction internals, exposed for tests.
#pragma once

#include <string>
#include <string_view>

namespace cairn {

// True when the cleaned `target` is the cleaned `root` or lies beneath it.
bool isWithinRoot(std::string_view root, std::string_view target);

}  // namespace cairn
