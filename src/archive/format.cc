#include "archive/format.h"

#include <string>

#include "archive/numeric.h"

namespace cairn {

namespace tarfmt {

void storeChecksum(uint8_t* block) {
  // Two spans around the checksum field, so the loops vectorize.
  uint32_t sum = kChksum.width * ' ';
  for (size_t i = 0; i < kChksum.offset; ++i) sum += block[i];
  for (size_t i = kChksum.offset + kChksum.width; i < kBlockSize; ++i) sum += block[i];
  formatOctal(block + kChksum.offset, 6, sum);
  block[kChksum.offset + 6] = 0;
  block[kChksum.offset + 7] = ' ';
}

bool checksumMatches(const uint8_t* block) {
  std::optional<int64_t> stored = parseNumeric(Bytes(block + kChksum.offset, kChksum.width));
  if (!stored) return false;
  // Two spans around the checksum field, so the loops vectorize.
  int32_t unsignedSum = 8 * ' ';
  int32_t signedSum = 8 * ' ';
  auto add = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      unsignedSum += block[i];
      signedSum += static_cast<int8_t>(block[i]);
    }
  };
  add(0, kChksum.offset);
  add(kChksum.offset + kChksum.width, kBlockSize);
  return *stored == unsignedSum || *stored == signedSum;
}

}  // namespace tarfmt

Error archiveError(std::string_view text) { return Error::fail("archive: " + std::string(text)); }

Error invalidHeader() { return archiveError(tarfmt::kErrInvalidHeader); }

}  // namespace cairn
