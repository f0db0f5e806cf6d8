// Numeric header fields as other tars write them.
#pragma once

#include <cstdint>
#include <optional>

#include "util/stream.h"

namespace cairn {

// The value of a numeric header field, or nullopt when it does not parse.
//
// A field whose first byte has its top bit set is base-256: big-endian, that
// bit cleared, and only the low 64 bits kept, as a signed number.
//
// Any other field is unsigned octal. Spaces and NULs around the digits are
// ignored and the digits end at the first NUL still inside, since writers
// disagree on both; a field of nothing but padding is 0. Any other byte, or
// a value beyond 64 bits, does not parse.
std::optional<int64_t> parseNumeric(Bytes field);

}  // namespace cairn
