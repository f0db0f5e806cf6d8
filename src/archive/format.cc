#include "archive/format.h"

#include <cstring>
#include <string>

#include "archive/numeric.h"

namespace cairn {

namespace tarfmt {

void storeChecksum(uint8_t* block) {
  // Eight bytes at a time, each into a 16-bit lane of its own (64 words of
  // at most 2 x 255 a lane fit): a header is built for every member, and
  // the compiler leaves a byte loop unvectorized at -O2.
  constexpr uint64_t kLanes = 0x00ff00ff00ff00ffULL;
  uint64_t lanes = 0;
  for (size_t i = 0; i < kBlockSize; i += 8) {
    uint64_t word;
    std::memcpy(&word, block + i, sizeof word);
    lanes += (word & kLanes) + ((word >> 8) & kLanes);
  }
  uint32_t sum = 0;
  for (int lane = 0; lane < 4; ++lane) {
    sum += static_cast<uint32_t>((lanes >> (16 * lane)) & 0xffff);
  }
  // The checksum field counts as spaces.
  for (size_t i = kChksum.offset; i < kChksum.offset + kChksum.width; ++i) sum -= block[i];
  sum += kChksum.width * ' ';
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
