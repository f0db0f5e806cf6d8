#include "archive/numeric.h"

#include <cstdio>
#include <string>

namespace cairn {

namespace {

bool isPadding(uint8_t c) { return c == ' ' || c == '\0'; }

int64_t parseBase256(Bytes field) {
  // Shifting out the high bytes keeps exactly the low 64 bits.
  uint64_t v = field[0] & 0x7f;
  for (size_t i = 1; i < field.size(); ++i) v = (v << 8) | field[i];
  return static_cast<int64_t>(v);
}

std::optional<int64_t> parseOctal(Bytes field) {
  size_t begin = 0;
  size_t end = field.size();
  while (begin < end && isPadding(field[begin])) ++begin;
  while (end > begin && isPadding(field[end - 1])) --end;
  uint64_t v = 0;
  for (size_t i = begin; i < end && field[i] != '\0'; ++i) {
    uint8_t c = field[i];
    if (c < '0' || c > '7') return std::nullopt;
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | (c - '0');
  }
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<int64_t> parseNumeric(Bytes field) {
  if (field.empty()) return 0;
  if (field[0] & 0x80) return parseBase256(field);
  return parseOctal(field);
}

void formatOctal(uint8_t* p, size_t digits, uint64_t v) {
  for (size_t i = digits; i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>('0' + (v & 7));
    v >>= 3;
  }
}

// The whole text is checked for syntax before the range, so a long run of
// digits with a stray byte reads as bad syntax.
DecimalFault parseDecimal(std::string_view s, int64_t* out) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return DecimalFault::kSyntax;
  for (char c : s) {
    if (c < '0' || c > '9') return DecimalFault::kSyntax;
  }
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return DecimalFault::kRange;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return DecimalFault::kNone;
}

namespace {

std::string quoted(std::string_view text) {
  std::string q = "\"";
  for (uint8_t c : asBytes(text)) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c == '\n') {
      q += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      q += buf;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

}  // namespace

Error decimalError(std::string_view text, DecimalFault fault) {
  // Shown as it is, without the archive prefix, like other number texts.
  return Error::fail("invalid number " + quoted(text) + ": " +
                     (fault == DecimalFault::kRange ? "value out of range" : "invalid syntax"));
}

Result<int64_t> parsePaxNumber(std::string_view text) {
  int64_t v = 0;
  DecimalFault fault = parseDecimal(text, &v);
  if (fault != DecimalFault::kNone) return failWith(decimalError(text, fault));
  return v;
}

}  // namespace cairn
