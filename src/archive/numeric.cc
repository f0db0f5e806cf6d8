#include "archive/numeric.h"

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

}  // namespace cairn
