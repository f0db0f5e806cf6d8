// Numbers in header fields and in extended header texts, as other tars
// write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/error.h"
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

// Writes the low `digits` octal digits of `v` at `p`, zero-padded on the
// left, with no terminator. The caller has checked that `v` fits.
void formatOctal(uint8_t* p, size_t digits, uint64_t v);

// Decimal numbers as pax records and sparse maps hold them.
enum class DecimalFault { kNone, kSyntax, kRange };

// A signed 64-bit decimal: an optional "+" or "-", then digits only. Sets
// *out only on success. Allocates nothing, so callers that only need to know
// whether a text parses pay nothing for the error text.
[[nodiscard]] DecimalFault parseDecimal(std::string_view s, int64_t* out);

// `invalid number "TEXT": invalid syntax` or `...: value out of range`, with
// control bytes, quotes and backslashes of TEXT escaped so the text stays on
// one line. Shown without the archive prefix.
Error decimalError(std::string_view text, DecimalFault fault);

// parseDecimal with its failure as decimalError's text.
Result<int64_t> parsePaxNumber(std::string_view text);

}  // namespace cairn
