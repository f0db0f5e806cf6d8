#include "archive/numeric.h"

#include <bit>
#include <cstdio>
#include <cstring>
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
    // Checked before the shift, which would push the top bits out of a v above 2^61 - 1.
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | (c - '0');
  }
  // 2^63 or more would turn negative here, but twelve octal digits, the widest header number,
  // reach only 2^36 - 1.
  return static_cast<int64_t>(v);
}

}  // namespace

std::optional<int64_t> parseNumeric(Bytes field) {
  if (field.empty()) return 0;
  if (field[0] & 0x80) return parseBase256(field);
  return parseOctal(field);
}

namespace {

// The eight low octal digits of `v` as text in one word, the first digit
// at the lowest address once stored: each three bits spread into a byte of
// their own by three shifts, for all eight at once. Every header has eight
// numbers to write, and a digit at a time was a tenth of creation's own
// work on small files.
uint64_t octalWord(uint64_t v) {
  uint64_t t = v & 0xffffff;
  t = ((t & 0xfff000) << 20) | (t & 0xfff);
  t = ((t & 0x00000fc000000fc0) << 10) | (t & 0x0000003f0000003f);
  t = ((t & 0x0038003800380038) << 5) | (t & 0x0007000700070007);
  // Byte k holds digit k, counted from the lowest.
  if constexpr (std::endian::native == std::endian::little) t = std::byteswap(t);
  return t + 0x3030303030303030;
}

}  // namespace

void formatOctal(uint8_t* p, size_t digits, uint64_t v) {
  for (; digits >= 8; digits -= 8, v >>= 24) {
    uint64_t word = octalWord(v);
    std::memcpy(p + digits - 8, &word, sizeof word);
  }
  if (digits == 0) return;
  uint8_t word[8];
  uint64_t t = octalWord(v);
  std::memcpy(word, &t, sizeof t);
  const uint8_t* last = word + sizeof word - digits;
  if (digits >= 4) {
    // Two copies of fixed size that overlap, rather than one of any size.
    std::memcpy(p, last, 4);
    std::memcpy(p + digits - 4, word + 4, 4);
    return;
  }
  for (size_t i = 0; i < digits; ++i) p[i] = last[i];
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
  // The negative side reaches one further, since INT64_MIN has magnitude 2^63.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without overflowing. With the positive limit and v =
    // 922337203685477580, d = 7 is accepted and d = 8 is out of range.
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
